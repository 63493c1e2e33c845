// Reading UTF-8 one character at a time, strictly: no overlong forms, no surrogates, nothing
// past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbrel::base {

// Decodes the character starting at `i` into `rune`; returns its length in bytes, or 0 when
// the bytes there are not well-formed UTF-8.
std::size_t decodeUTF8(std::string_view s, std::size_t i, uint32_t& rune);

}  // namespace nimbrel::base
