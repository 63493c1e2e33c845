/*
 * Lets callers use a JSON value without knowing whether it holds its data, views a value owned
 * elsewhere or is still text. The reading accessors go through resolved(), which follows views and
 * parses kept text on first use, while kind() and unparsedText() stop at viewed() and parse
 * nothing. The parsed tree is cached from within const methods and without a lock, so even a plain
 * read can modify the value.
 */
#include "base/json_value.h"

#include <cassert>
#include <charconv>
#include <cstdlib>

#include "base/json_reader.h"

namespace nimbrel::base {

JSONRecord& JSONRecord::add(std::string key, JSONValue value) {
  members.emplace_back(std::move(key), std::move(value));
  return *this;
}

// A null target becomes a JSON null, so viewed() can follow the pointer stored here without a
// check.
JSONValue JSONValue::shared(std::shared_ptr<const JSONValue> target) {
  JSONValue v;
  if (target) v.v_ = std::move(target);
  return v;
}

// The text must lie inside *source, which is held only to keep those bytes alive, and must start
// right at its bracket: kind() looks at the first character and takes anything but '{' for an
// array.
JSONValue JSONValue::unparsed(std::shared_ptr<const std::string> source, std::string_view text) {
  JSONValue v;
  v.v_ = Unparsed{std::move(source), text, nullptr};
  return v;
}

// A view may point at another view, hence the loop. It stops at unparsed text and does not read
// it.
const JSONValue& JSONValue::viewed() const {
  const JSONValue* v = this;
  while (auto* s = std::get_if<Shared>(&v->v_)) v = s->get();
  return *v;
}

const JSONValue& JSONValue::resolved() const {
  const JSONValue* v = &viewed();
  while (auto* u = std::get_if<Unparsed>(&v->v_)) {
    if (!u->tree) {
      // The text was validated when it was first read, so this cannot fail.
      auto tree = parseJSON(u->text);
      assert(tree);
      // The cache is shared by copies made after this point; copies made earlier parse the text
      // again for themselves. References handed out by the accessors point into this tree.
      u->tree = std::make_shared<const JSONValue>(tree ? std::move(*tree) : JSONValue());
    }
    v = &u->tree->viewed();
  }
  return *v;
}

// Still gives the text after a tree has been cached, so looking inside a value does not change
// what a writer gets here.
const std::string_view* JSONValue::unparsedText() const {
  const auto* u = std::get_if<Unparsed>(&viewed().v_);
  return u != nullptr ? &u->text : nullptr;
}

JSONKind JSONValue::kind() const {
  const auto& v = viewed().v_;
  if (const auto* u = std::get_if<Unparsed>(&v)) {
    return u->text.starts_with('{') ? JSONKind::Object : JSONKind::Array;
  }
  // The numbers are positions in the variant declared in the header, so reordering its
  // alternatives breaks this mapping. Views and unparsed text never reach the switch, which leaves
  // only the record for the default.
  switch (v.index()) {
    case 0: return JSONKind::Null;
    case 1: return JSONKind::Bool;
    case 2: return JSONKind::Number;
    case 3: return JSONKind::NumberText;
    case 4: return JSONKind::String;
    case 5: return JSONKind::Array;
    case 6: return JSONKind::Object;
    default: return JSONKind::Record;
  }
}

bool JSONValue::asBool() const { return std::get<bool>(resolved().v_); }

double JSONValue::asNumber() const {
  const auto& v = resolved().v_;
  if (auto* d = std::get_if<double>(&v)) return *d;
  const std::string& text = std::get<JSONNumberText>(v).text;
  // Kept text may exceed the double range: 1e400 gives infinity here, whereas jsonNumberValue
  // reports a failure.
  return std::strtod(text.c_str(), nullptr);
}

const std::string& JSONValue::asNumberText() const {
  return std::get<JSONNumberText>(resolved().v_).text;
}
const std::string& JSONValue::asString() const { return std::get<std::string>(resolved().v_); }
const JSONArray& JSONValue::asArray() const { return std::get<JSONArray>(resolved().v_); }
const JSONObject& JSONValue::asObject() const { return std::get<JSONObject>(resolved().v_); }
const JSONRecord& JSONValue::asRecord() const { return std::get<JSONRecord>(resolved().v_); }

JSONArray& JSONValue::mutableArray() {
  // Writing through a view would change a value that others hold as const, and editing a cached
  // tree would leave it at odds with its text.
  assert(!std::holds_alternative<Shared>(v_) && !std::holds_alternative<Unparsed>(v_));
  return std::get<JSONArray>(v_);
}

JSONObject& JSONValue::mutableObject() {
  assert(!std::holds_alternative<Shared>(v_) && !std::holds_alternative<Unparsed>(v_));
  return std::get<JSONObject>(v_);
}

const JSONValue* JSONValue::find(std::string_view key) const {
  // Records are not searched: the result is nullptr for them even when they have a member of that
  // name.
  const auto* obj = std::get_if<JSONObject>(&resolved().v_);
  if (obj == nullptr) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

const std::string* JSONValue::findString(std::string_view key) const {
  const JSONValue* member = find(key);
  if (member == nullptr || !member->isString()) return nullptr;
  return &member->asString();
}

std::string_view jsonKindName(const JSONValue& value) {
  switch (value.kind()) {
    case JSONKind::Null: return "null";
    case JSONKind::Bool: return "boolean";
    case JSONKind::Number:
    case JSONKind::NumberText: return "number";
    case JSONKind::String: return "string";
    case JSONKind::Array: return "array";
    case JSONKind::Object:
    case JSONKind::Record: return "object";
  }
  return "value";
}

std::string stringMember(const JSONValue& object, std::string_view key) {
  const std::string* text = object.isObject() ? object.findString(key) : nullptr;
  return text != nullptr ? *text : std::string();
}

std::string jsonKindPhrase(const JSONValue& value) {
  std::string_view name = jsonKindName(value);
  if (value.isNull()) return std::string(name);
  return (value.isArray() || value.isObject() ? "an " : "a ") + std::string(name);
}

// Keeps the digits because a double is exact only up to 2^53: 9007199254740993 would turn into
// 9007199254740992.
JSONValue jsonInteger(long long n) { return JSONNumberText{std::to_string(n)}; }

}  // namespace nimbrel::base
