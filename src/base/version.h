// The program's version: printed by --version and sent to the gateway with every request.
#pragma once

#include <string_view>

namespace nimbrel::base {

inline constexpr std::string_view cliVersion = "0.1.4-beta.2";

}  // namespace nimbrel::base
