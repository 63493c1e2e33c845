// SHA-256 from libcrypto, opened on first use: only sign-in needs it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::auth {

// The 32-byte digest.
base::Result<std::string> sha256(std::string_view bytes);

}  // namespace nimbrel::auth
