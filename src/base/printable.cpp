/*
 * Rewrites foreign text for display and shortens long text without splitting a UTF-8 character.
 * Both work on bytes and return a new string.
 */
#include "base/printable.h"

#include <cstdint>

#include "base/utf8.h"

namespace nimbrel::base {

// Server text goes into our messages and so onto a terminal: shown, never acted on.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    uint32_t rune = 0;
    std::size_t length = decodeUTF8(text, i, rune);
    if (length == 0 || rune < 0x20 || (rune >= 0x7F && rune < 0xA0)) {
      char c = text[i];
      if (c == '\n' || c == '\t') {
        out += c;
      } else if (c != '\r') {
        auto b = static_cast<unsigned char>(c);
        if (length > 1) {
          out += "\\u00";
          out += kHex[(rune >> 4) & 0xF];
          out += kHex[rune & 0xF];
          i += length;
          continue;
        }
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back over continuation bytes: "aé" with limit 2 would cut inside the é, so the cut moves
  // to 1 and the result is "a...". The dots come on top of the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace nimbrel::base
