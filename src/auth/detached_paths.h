// Where a detached login keeps its session, log and readiness files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::auth {

struct detachedPaths {
  std::string sessionPath;
  std::string logPath;
  std::string readyPath;
};
base::Result<detachedPaths> detachedAuthLoginPaths(std::string_view settingsPath,
                                                   std::string_view state);

}  // namespace nimbrel::auth
