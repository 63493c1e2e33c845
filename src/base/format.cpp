/*
 * Fills % patterns from typed arguments and renders text as a quoted, escaped literal.
 * formatPattern walks the pattern once and converts each argument by the type it holds, not by its
 * verb, so %d given a string prints that string. For %q the text goes on through quote, which
 * decodes UTF-8 and escapes what isPrintableRune rejects. Surplus arguments are ignored.
 */
#include "base/format.h"

#include <cstdint>

#include "base/duration.h"
#include "base/utf8.h"
#include "base/value_format.h"

namespace nimbrel::base {
namespace {

// The two pointer alternatives are dereferenced unchecked, because FormatArg takes them from
// references. The last line relies on Error being the one alternative left, so a new one needs its
// own test above it.
std::string plainText(const FormatArg& arg) {
  const auto& v = arg.storage();
  if (auto* s = std::get_if<std::string_view>(&v)) return std::string(*s);
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<std::chrono::nanoseconds>(&v)) return durationText(*d);
  if (auto* j = std::get_if<const JSONValue*>(&v)) return formatValue(**j);
  return std::get<const Error*>(v)->message();
}

// Not what the terminal would show as a glyph: controls, format characters, separators
// other than the ASCII space, private use and non-characters.
bool isPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
    return false;
  // The last comparison rejects everything from U+E0000 up, tag characters and the upper private
  // use planes included; an emoji such as U+1F600 lies below it and passes.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF ||
      r >= 0xE0000)
    return false;
  return true;
}

// Writes exactly `digits` digits, highest first: 0x85 with 4 digits shifts by 12, 8, 4 and 0 and
// gives 0085.
void appendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string formatPattern(std::string_view pattern, std::initializer_list<FormatArg> args,
                          const Error** cause) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A % at the very end has no verb and is copied as it stands.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    char verb = pattern[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // With no argument left, %s becomes %!s(MISSING) and the rest of the pattern is still filled.
    if (next == args.end()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FormatArg& arg = *next++;
    switch (verb) {
      case 'q':
        out += quote(plainText(arg));
        break;
      case 'w':
        // The first %w that holds an Error wins. The pointer refers to the caller's object, so it
        // is valid only while that lives. Text given for %w is just printed.
        if (auto* e = std::get_if<const Error*>(&arg.storage()); e && cause && !*cause) *cause = *e;
        out += plainText(arg);
        break;
      default:  // s, d, v
        out += plainText(arg);
    }
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    std::size_t n = decodeUTF8(text, i, r);
    auto b = static_cast<unsigned char>(text[i]);
    // An ASCII byte stands for itself, whatever decodeUTF8 returned for it.
    if (b < 0x80) {
      n = 1;
      r = b;
    } else if (n == 0) {
      // Only the one invalid byte is consumed, so decoding resumes at the next and valid text
      // after it survives.
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Printable characters keep their original bytes; U+2028 is not printable, so its three
        // bytes become the escape with digits 2028.
        if (isPrintableRune(r)) {
          out.append(text.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace nimbrel::base
