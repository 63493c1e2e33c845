// Where the files of one detached login live: beside the settings file, named after the state.
#include "auth/detached_paths.h"

#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "config/endpoints.h"

namespace nimbrel::auth {

base::Result<detachedPaths> detachedAuthLoginPaths(std::string_view settingsPath,
                                                   std::string_view state) {
  if (base::isBlank(state)) return base::fail("oauth state is required");
  std::string key(state);
  for (char& c : key) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
  }
  std::string dir = base::dirName(config::expandUserPath(settingsPath));
  std::string stem = "auth-login-" + key;
  return detachedPaths{
      .sessionPath = base::joinPath(dir, stem + ".json"),
      .logPath = base::joinPath(dir, stem + ".log"),
      .readyPath = base::joinPath(dir, stem + ".ready.json"),
  };
}

}  // namespace nimbrel::auth
