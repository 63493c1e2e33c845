#include "auth/open_browser.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/process.h"
#include "config/child_environment.h"

namespace nimbrel::auth {

base::Status openBrowser(const std::string& url) {
  auto pid = base::spawnProcess(
      {.argv = {"xdg-open", url},
       .searchPath = true,
       .withoutEnv = {std::begin(config::kTokenVariables), std::end(config::kTokenVariables)}});
  if (!pid) return std::unexpected(pid.error());
  // Not waited for, but reaped whenever it ends so that no zombie is left behind.
  std::thread([pid = *pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace nimbrel::auth
