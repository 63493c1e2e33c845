/*
 * Appends JSON pieces to a caller's string: escaped strings, numbers, and line breaks with
 * indentation. The string escaper collects stretches of unchanged bytes and copies each in one
 * append, breaking off where an escape goes in. A separate step hands a grown buffer to a spill
 * callback and empties it, so a writer can produce far more text than it holds.
 */
#include "base/json_write_parts.h"

#include <cmath>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace nimbrel::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  auto* run = p;  // start of bytes that are copied unchanged
  auto flush = [&](const unsigned char* upTo) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
  };
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush(p);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++p;
      continue;
    }
    uint32_t rune = 0;
    std::size_t n =
        decodeUTF8(std::string_view(reinterpret_cast<const char*>(p), end - p), 0, rune);
    if (n == 0) {
      flush(p);
      out += "\\ufffd";
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON strings but ended a line in older JavaScript, so they
    // are escaped. The shared `p += n` below then brings `p` level with `run`.
    if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush(p);
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = p + 3;
    }
    p += n;
  }
  flush(p);
  out.push_back('"');
}

void appendJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // cannot come from parsed JSON
    return;
  }
  out += formatJSONNumber(d);
}

void appendJSONNewline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void spillIfFull(std::string& out, const JSONSpill* spill) {
  constexpr std::size_t kSpillBytes = std::size_t{1} << 20;
  if (spill != nullptr && out.size() >= kSpillBytes) {
    (*spill)(out);
    out.clear();
  }
}

}  // namespace nimbrel::base
