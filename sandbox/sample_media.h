// Tiny but valid media, as base64, for resources and tool results that carry binary data.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbrel::sandbox {

// A 2x2 RGB PNG: red, green, blue and white pixels.
inline constexpr std::string_view logoPNGBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR42mP4z8DAAMIM/4EAAB/uBfvxq7p3AAAAAElFTk"
    "SuQmCC";
// Eight samples of 8-bit mono PCM at 8 kHz.
inline constexpr std::string_view chirpWAVBase64 =
    "UklGRiwAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQgAAACAoMCggGBAYA==";

constexpr std::size_t decodedSize(std::string_view base64) {
  std::size_t padding = base64.ends_with("==") ? 2 : base64.ends_with('=') ? 1 : 0;
  return base64.size() / 4 * 3 - padding;
}

static_assert(decodedSize(logoPNGBase64) == 75 && decodedSize(chirpWAVBase64) == 52);

}  // namespace nimbrel::sandbox
