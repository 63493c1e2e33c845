// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe one without.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::base {

std::string base64(std::string_view bytes);
std::string base64URL(std::string_view bytes);  // no padding

}  // namespace nimbrel::base
