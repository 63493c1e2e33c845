/*
 * Picks the length from the lead byte, gathers six bits from each continuation byte, then checks
 * the range; rune is written only on success, and i must be below s.size().
 */
#include "base/utf8.h"

namespace nimbrel::base {

std::size_t decodeUTF8(std::string_view s, std::size_t i, uint32_t& rune) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    rune = b;
    return 1;
  }
  std::size_t n = 0;
  uint32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF)
    n = 2, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF)
    n = 3, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4)
    n = 4, min = 0x10000;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload: for n = 3 the mask is 0x0F, so E4 B8 AD gives 4, then 0x138,
  // then 0x4E2D.
  uint32_t r = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

}  // namespace nimbrel::base
