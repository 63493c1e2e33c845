// The program's JSON value. Objects are maps, so they are always written in byte order of
// their keys; records keep their declared member order. Numbers are either a 64-bit float
// (anything parsed from a reply or a file) or the exact text the user typed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel::base {

class JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONObject = std::map<std::string, JSONValue, std::less<>>;

// A number kept as the text it was typed with (already validated as a JSON number).
struct JSONNumberText {
  std::string text;
};

// Members written in the order they were added, for fixed records.
struct JSONRecord {
  std::vector<std::pair<std::string, JSONValue>> members;
  JSONRecord& add(std::string key, JSONValue value);
};

enum class JSONKind { Null, Bool, Number, NumberText, String, Array, Object, Record };

class JSONValue {
 public:
  JSONValue() : v_(nullptr) {}
  JSONValue(std::nullptr_t) : v_(nullptr) {}
  JSONValue(bool b) : v_(b) {}
  JSONValue(double d) : v_(d) {}
  JSONValue(int n) : v_(static_cast<double>(n)) {}
  JSONValue(long n) : v_(static_cast<double>(n)) {}
  JSONValue(long long n) : v_(static_cast<double>(n)) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  JSONValue(JSONNumberText n) : v_(std::move(n)) {}
  JSONValue(JSONArray a) : v_(std::move(a)) {}
  JSONValue(JSONObject o) : v_(std::move(o)) {}
  JSONValue(JSONRecord r) : v_(std::move(r)) {}

  // A view of a value owned elsewhere (for instance a subtree of a large reply): copying the
  // view never copies the tree. Use the aliasing constructor of shared_ptr for subtrees.
  static JSONValue shared(std::shared_ptr<const JSONValue> target);
  // An array or object left as its (already validated) text inside `source`; it is read into a
  // tree the first time something looks inside it, and writers copy it straight from the text.
  // Not for values shared between threads: that first read fills a cache.
  static JSONValue unparsed(std::shared_ptr<const std::string> source, std::string_view text);

  JSONKind kind() const;
  bool isNull() const { return kind() == JSONKind::Null; }
  bool isBool() const { return kind() == JSONKind::Bool; }
  // Either kind of number.
  bool isNumber() const {
    auto k = kind();
    return k == JSONKind::Number || k == JSONKind::NumberText;
  }
  bool isString() const { return kind() == JSONKind::String; }
  bool isArray() const { return kind() == JSONKind::Array; }
  bool isObject() const { return kind() == JSONKind::Object; }
  bool isRecord() const { return kind() == JSONKind::Record; }

  // Accessors; calling one for another kind is a programming error (asserts).
  bool asBool() const;
  double asNumber() const;  // a NumberText is converted
  const std::string& asNumberText() const;
  const std::string& asString() const;
  const JSONArray& asArray() const;
  const JSONObject& asObject() const;
  const JSONRecord& asRecord() const;
  // Mutable access; not allowed on a shared view.
  JSONArray& mutableArray();
  JSONObject& mutableObject();

  // Member of an object, or nullptr (also when this is not an object).
  const JSONValue* find(std::string_view key) const;
  // The member's string value, or nullptr when absent or not a string.
  const std::string* findString(std::string_view key) const;

  // The value behind a shared view (this value itself otherwise); reads unparsed text.
  const JSONValue& resolved() const;
  // The text of an unparsed array or object (through views), or nullptr.
  const std::string_view* unparsedText() const;

 private:
  using Shared = std::shared_ptr<const JSONValue>;
  struct Unparsed {
    std::shared_ptr<const std::string> source;
    std::string_view text;
    mutable Shared tree;
  };
  const JSONValue& viewed() const;  // through shared views only
  std::variant<std::nullptr_t, bool, double, JSONNumberText, std::string, JSONArray, JSONObject,
               JSONRecord, Shared, Unparsed>
      v_;
};

// "null", "boolean", "number", "string", "array" or "object", for messages.
std::string_view jsonKindName(const JSONValue& value);
// The same with its article: "null", "a boolean", ..., "an array", "an object".
std::string jsonKindPhrase(const JSONValue& value);
// An integer written as its digits.
JSONValue jsonInteger(long long n);
// The member's text when `object` is an object and the member a string; "" otherwise.
std::string stringMember(const JSONValue& object, std::string_view key);

}  // namespace nimbrel::base
