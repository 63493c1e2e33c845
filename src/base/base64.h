// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe one without.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::base {

std::string base64(std::string_view bytes);
std::string base64URL(std::string_view bytes);  // no padding
// The standard alphabet; padding may be left off and line breaks are skipped (MIME-style
// text). Nothing for any other character, misplaced padding or a dangling last letter.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace nimbrel::base
