/*
 * Text helpers that work on bytes, except for trimming, which decodes UTF-8 so that it can
 * recognise Unicode white space. trim() and isBlank() both rest on trimView(), and findHeader()
 * rests on equalsIgnoreCaseASCII(). The functions returning a string_view give a window into the
 * caller's text, which must outlive the result.
 */
#include "base/text.h"

#include <cstdint>

#include "base/utf8.h"

namespace nimbrel::base {
namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimView(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    uint32_t r;
    std::size_t n = decodeUTF8(text, start, r);
    // n is tested first because a failed decode leaves r unset. Malformed bytes count as text and
    // end the trimming.
    if (n == 0 || !isSpaceRune(r)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t begin = end - 1;
    // Continuation bytes look like 10xxxxxx, so this backs up to a lead byte, four bytes at most.
    // For "a" followed by U+3000 (E3 80 80), end is 4 and begin goes from 3 to 1.
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4)
      --begin;
    uint32_t r;
    std::size_t n = decodeUTF8(text, begin, r);
    // The decoded length must reach exactly to end. With a stray 0x80 after "a", begin lands on
    // the "a", which decodes to 1 byte rather than 2, so the trimming stops.
    if (n != end - begin || !isSpaceRune(r)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string trim(std::string_view text) { return std::string(trimView(text)); }

bool isBlank(std::string_view text) { return trimView(text).empty(); }

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr() clamps the length, so a text shorter than the prefix compares unequal instead of
  // failing.
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is added even when empty, so n separators give n + 1 parts: "a,,b" gives "a", "",
      // "b", and an empty text gives one empty part.
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char would make c >> 4 a negative index into kHex. The byte 0xE9
  // gives indexes 14 and 9, hence %E9.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  // The pointer goes into the caller's list and lasts only as long as that element stays in place.
  for (const auto& [key, value] : headers)
    if (equalsIgnoreCaseASCII(key, name)) return &value;
  return nullptr;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace nimbrel::base
