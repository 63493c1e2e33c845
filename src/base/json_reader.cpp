#include "base/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/large_heap.h"

namespace nimbrel::base {
namespace {

// Builds JSONValue trees from SAX events with an explicit stack, so nesting depth is bounded
// by maxDepth rather than by the call stack.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  // `numbers` holds the texts of masked numbers in document order (keepNumberText only).
  Builder(bool keepNumberText, std::size_t maxDepth, const std::vector<std::string_view>& numbers)
      : keepNumberText_(keepNumberText), maxDepth_(maxDepth), numbers_(numbers) {}

  // Arrays and objects at `depth` become views of `source`, whose text `stream` reads.
  void leaveUnparsed(std::size_t depth, std::shared_ptr<const std::string> source,
                     const rapidjson::MemoryStream* stream) {
    lazyDepth_ = depth;
    source_ = std::move(source);
    stream_ = stream;
  }

  bool Null() { return add(JSONValue(nullptr)); }
  bool Bool(bool b) { return add(JSONValue(b)); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    if (keepNumberText_) {
      std::string_view text(str, len);
      if (nextNumber_ < numbers_.size()) text = numbers_[nextNumber_++];
      return add(JSONValue(JSONNumberText{std::string(text)}));
    }
    auto d = jsonNumberValue(std::string_view(str, len));
    if (!d) {
      failure_ = d.error().message();
      return false;
    }
    return add(JSONValue(*d));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    return add(JSONValue(std::string(str, len)));
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (skipped_ == 0) stack_.back().key.assign(str, len);
    return true;
  }
  bool StartObject() { return push(JSONObject{}); }
  bool StartArray() { return push(JSONArray{}); }
  bool EndObject(rapidjson::SizeType) { return pop(); }
  bool EndArray(rapidjson::SizeType) { return pop(); }

  JSONValue take() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

 private:
  struct Frame {
    JSONValue container;
    std::string key;
  };

  bool push(JSONValue container) {
    if (stack_.size() + skipped_ >= maxDepth_) {
      failure_ = format("JSON nesting exceeds %d levels", static_cast<long>(maxDepth_));
      return false;
    }
    if (skipped_ > 0 || stack_.size() == lazyDepth_) {
      // The reader calls in before it takes the bracket.
      if (skipped_++ == 0) skipStart_ = stream_->Tell();
      return true;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool pop() {
    if (skipped_ > 0) {
      if (--skipped_ > 0) return true;
      const std::size_t end = stream_->Tell() + 1;
      skipped_ = 0;
      return add(JSONValue::unparsed(
          source_, std::string_view(*source_).substr(skipStart_, end - skipStart_)));
    }
    JSONValue done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(JSONValue value) {
    if (skipped_ > 0) return true;
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.isArray()) {
      top.container.mutableArray().push_back(std::move(value));
    } else {
      // A repeated name: the later member counts.
      top.container.mutableObject().insert_or_assign(std::move(top.key), std::move(value));
    }
    return true;
  }

  bool keepNumberText_;
  std::size_t maxDepth_;
  const std::vector<std::string_view>& numbers_;
  std::size_t nextNumber_ = 0;
  std::size_t lazyDepth_ = static_cast<std::size_t>(-1);
  std::shared_ptr<const std::string> source_;
  const rapidjson::MemoryStream* stream_ = nullptr;
  std::size_t skipped_ = 0;  // open arrays and objects inside the one left unparsed
  std::size_t skipStart_ = 0;
  std::vector<Frame> stack_;
  JSONValue root_;
  std::string failure_;
};

// Length of the number starting at `i` by the same greedy grammar RapidJSON reads; 0 when none
// starts there or it is cut short (RapidJSON then fails on it too).
std::size_t numberLength(std::string_view s, std::size_t i) {
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  std::size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  if (!digit(k)) return 0;
  if (s[k] == '0') {
    ++k;
  } else {
    while (digit(k)) ++k;
  }
  if (k < s.size() && s[k] == '.') {
    if (!digit(++k)) return 0;
    while (digit(k)) ++k;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digit(k)) return 0;
    while (digit(k)) ++k;
  }
  return k - i;
}

// RapidJSON refuses numbers beyond the double range even when it only hands their text on,
// yet an integer of any length or 1e400 is valid JSON. Each number outside strings becomes "0"
// padded with spaces to its length, so offsets in messages stay true; its text goes to
// `numbers`, in the order RapidJSON will meet the masks.
std::string maskNumbers(std::string_view text, std::vector<std::string_view>& numbers) {
  std::string out(text);
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    std::size_t n = 0;
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      n = numberLength(text, i);
      // Masking the rest of a malformed run (the -1 of 0e+-1) would mend it.
      if (n == 0) {
        while (i < text.size() && std::string_view("0123456789+-.eE").contains(text[i])) ++i;
        continue;
      }
    }
    if (n == 0) {
      ++i;
      continue;
    }
    numbers.push_back(text.substr(i, n));
    out.replace(i, n, n, ' ');
    out[i] = '0';
    i += n;
  }
  return out;
}

int hexValue(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// RapidJSON refuses an escaped half of a surrogate pair, which is valid JSON text; it reads as
// U+FFFD instead. The replacement escape has the same length, so offsets stay true.
void replaceLoneSurrogates(std::string& text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      int unit = hexValue(text, i + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 11 < text.size() && text[i + 6] == '\\' &&
          text[i + 7] == 'u') {
        int low = hexValue(text, i + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) text.replace(i, 6, "\\ufffd");
    }
    ++i;  // the escaped character
  }
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describe(rapidjson::ParseErrorCode code) {
  std::string text = rapidjson::GetParseError_En(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Result<double> jsonNumberValue(std::string_view text) {
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Tiny values round to zero; only magnitudes beyond the double range fail.
    std::string copy(text);
    d = std::strtod(copy.c_str(), nullptr);
    if (d == HUGE_VAL || d == -HUGE_VAL) return fail("number %s is out of range", copy);
  } else if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return fail("invalid number %s", text);
  }
  return d;
}

namespace {

// `source` owns `original` when views of it are to be kept (lazyDepth set).
Result<JSONValue> read(std::string_view original, const JSONReadOptions& options,
                       std::shared_ptr<const std::string> source, std::size_t lazyDepth) {
  std::vector<std::string_view> numbers;
  std::string masked;
  bool rewritten = options.keepNumberText;
  if (options.keepNumberText) masked = maskNumbers(original, numbers);
  if (original.find("\\ud") != std::string_view::npos ||
      original.find("\\uD") != std::string_view::npos) {
    if (!rewritten) masked = std::string(original);
    rewritten = true;
    replaceLoneSurrogates(masked);
  }
  // Views must point into the text that was checked.
  if (rewritten && source) {
    source = std::make_shared<const std::string>(std::move(masked));
    original = *source;
    rewritten = false;
  }
  std::string_view text = rewritten ? std::string_view(masked) : original;

  std::size_t start = 0;
  while (start < text.size() && isJSONSpace(text[start])) ++start;
  if (start == text.size()) return fail("unexpected end of JSON input");

  Builder builder(options.keepNumberText, options.maxDepth, numbers);
  rapidjson::MemoryStream memory(text.data(), text.size());
  if (source) builder.leaveUnparsed(lazyDepth, std::move(source), &memory);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(memory, builder);
  if (result.IsError()) {
    if (!builder.failure().empty()) return fail("%s", builder.failure());
    if (result.Offset() >= text.size()) return fail("unexpected end of JSON input");
    // The memory stream reads a NUL byte as the end of input.
    return fail("invalid JSON at offset %d: %s", static_cast<long>(result.Offset()),
                describe(result.Code()));
  }
  if (!options.firstValueOnly) {
    std::size_t end = memory.Tell();
    while (end < text.size() && isJSONSpace(text[end])) ++end;
    if (end != text.size())
      return fail("invalid JSON at offset %d: unexpected text after the top-level value",
                  static_cast<long>(end));
  }
  return builder.take();
}

}  // namespace

Result<JSONValue> parseJSON(std::string_view text, const JSONReadOptions& options) {
  if (text.size() >= (std::size_t{8} << 20)) prepareHeapForLargeDocument(text.size());
  return read(text, options, nullptr, 0);
}

Result<JSONValue> parseJSONLazily(std::shared_ptr<const std::string> source, std::size_t depth) {
  std::string_view text = *source;
  return read(text, {}, std::move(source), depth);
}

}  // namespace nimbrel::base
