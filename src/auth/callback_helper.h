// auth callback-helper: the background half of a detached login.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"

namespace nimbrel::auth {

// Serves one detached login from its session file; progress and warnings go to `log`.
base::Status runDetachedCallbackHelper(const std::string& sessionPath, base::Output& log);
base::Status writeDetachedAuthHelperReady(const std::string& readyPath,
                                          std::string_view callbackURL,
                                          std::string_view authorizationURL = "");

}  // namespace nimbrel::auth
