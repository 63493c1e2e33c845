/*
 * Parses JSON into values that keep member order and number text, and turns byte offsets into line
 * and column for messages. parseOrderedJSON drives a rapidjson reader, which calls Builder for
 * each token; Builder keeps the open containers on a stack and hands each finished one to its
 * parent. The text after the value is checked separately once the reader stops. The result can be
 * taken from Builder only after a successful parse.
 */
#include "config/ordered_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace nimbrel::config {
namespace {

// Hand-written files never nest this deep; the limit keeps a hostile one from exhausting memory.
constexpr std::size_t kMaxDepth = 512;

// A handler that returns false makes the reader stop with an error; push does so at the depth
// limit.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return add(base::JSONValue(nullptr)); }
  bool Bool(bool b) { return add(base::JSONValue(b)); }
  // The characters are copied unconverted, so large or precise numbers lose nothing.
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    return add(base::JSONValue(base::JSONNumberText{std::string(str, len)}));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    return add(base::JSONValue(std::string(str, len)));
  }
  // The name waits in its object's frame until the value is complete. A nested container gets a
  // frame of its own, so it cannot overwrite the name.
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    stack_.back().key.assign(str, len);
    return true;
  }
  bool StartObject() { return push(false); }
  bool StartArray() { return push(true); }
  bool EndObject(rapidjson::SizeType) { return pop(); }
  bool EndArray(rapidjson::SizeType) { return pop(); }

  base::JSONValue take() { return std::move(root_); }
  bool tooDeep() const { return tooDeep_; }

 private:
  struct Frame {
    bool isArray = false;
    base::JSONArray items;
    base::JSONRecord record;
    std::string key;
    // Where each name sits among the members, so repeated names cost no scan.
    std::map<std::string, std::size_t, std::less<>> index;
  };

  bool push(bool isArray) {
    // Tested before the push: 512 containers may be open at once, and the 513th is refused.
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(Frame{.isArray = isArray});
    return true;
  }

  bool pop() {
    Frame& top = stack_.back();
    // The contents are moved out before pop_back destroys the frame that `top` refers to; only
    // then is the parent the top frame that add writes to.
    base::JSONValue done = top.isArray ? base::JSONValue(std::move(top.items))
                                       : base::JSONValue(std::move(top.record));
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(base::JSONValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.isArray) {
      top.items.push_back(std::move(value));
      return true;
    }
    // try_emplace copies the key, so it can still be moved into the members below. For
    // {"a":1,"b":2,"a":3} the second "a" finds position 0 and replaces the value there, giving
    // a=3, b=2.
    auto [it, added] = top.index.try_emplace(top.key, top.record.members.size());
    if (added) {
      top.record.members.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.record.members[it->second].second = std::move(value);
    }
    return true;
  }

  std::vector<Frame> stack_;
  base::JSONValue root_;
  bool tooDeep_ = false;
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

base::Error errorAt(std::string_view text, std::size_t offset, std::string_view what) {
  auto [line, column] = lineAndColumn(text, offset);
  return base::errorf("line %d, column %d: %s", line, column, what);
}

// Fits the library's sentence into a longer message: the final period goes and the first letter
// becomes lower case.
std::string describe(rapidjson::ParseErrorCode code) {
  std::string text = rapidjson::GetParseError_En(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

base::Result<base::JSONValue> parseOrderedJSON(std::string_view text) {
  Builder builder;
  rapidjson::MemoryStream memory(text.data(), text.size());
  rapidjson::Reader reader;
  // Iterative parsing keeps nesting off the call stack, numbers arrive through RawNumber, and the
  // reader stops after one complete value.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(memory, builder);
  if (result.IsError()) {
    // Asked first, because the reader reports a handler's refusal only as a general termination
    // error.
    if (builder.tooDeep()) {
      return std::unexpected(errorAt(text, result.Offset(), "nesting is too deep"));
    }
    std::string what = result.Offset() >= text.size() ? std::string("unexpected end of input")
                                                      : describe(result.Code());
    return std::unexpected(errorAt(text, result.Offset(), what));
  }
  // The memory stream takes a NUL byte for the end, so what follows the value is checked here.
  std::size_t end = memory.Tell();
  while (end < text.size() && isJSONSpace(text[end])) ++end;
  if (end != text.size()) {
    return std::unexpected(errorAt(text, end, "unexpected text after the value"));
  }
  return builder.take();
}

std::pair<long, long> lineAndColumn(std::string_view text, std::size_t offset) {
  // An offset past the end counts as the end of the text.
  if (offset > text.size()) offset = text.size();
  long line = 1;
  long column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// The pointer leads into `value` and is valid only while that value lives unchanged.
const base::JSONValue* recordMember(const base::JSONValue& value, std::string_view name) {
  const base::JSONValue& v = value.resolved();
  if (v.isObject()) return v.find(name);
  if (!v.isRecord()) return nullptr;
  for (const auto& [key, member] : v.asRecord().members) {
    if (key == name) return &member;
  }
  return nullptr;
}

std::string jsonKindText(const base::JSONValue& value) {
  if (value.isRecord()) return "an object";
  return base::jsonKindPhrase(value);
}

}  // namespace nimbrel::config
