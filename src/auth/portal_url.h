// The portal page a login sends the browser to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::auth {

base::Result<std::string> buildCallbackPATPortalURL(
    std::string_view baseURL, std::string_view callbackURL, std::string_view clientID,
    std::string_view state, std::string_view codeVerifier, std::string_view codeChallenge);

}  // namespace nimbrel::auth
