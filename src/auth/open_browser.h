// Handing the portal URL to the desktop's browser.
#pragma once

#include <string>

#include "base/error.h"

namespace nimbrel::auth {

// Starts xdg-open from PATH (no shell), streams on the null device, not waited for.
base::Status openBrowser(const std::string& url);

}  // namespace nimbrel::auth
