#include "auth/detached_process.h"

#include "base/process.h"
#include "config/child_environment.h"

namespace nimbrel::auth {

base::Result<pid_t> startDetachedCallbackHelper(const std::string& executable,
                                                const std::string& sessionPath, int logFd) {
  base::childProcess helper{
      .argv = {executable, "auth", "callback-helper", "--session-file", sessionPath},
      .stdoutFd = logFd,
      .stderrFd = logFd,
      .newSession = true,
      // The helper only uses what its session file hands it (the PAT, or the MCP sign-in with
      // its client).
      .withoutEnv = {std::begin(config::kTokenVariables), std::end(config::kTokenVariables)},
  };
  return base::spawnProcess(helper);
}

}  // namespace nimbrel::auth
