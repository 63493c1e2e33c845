/*
 * Builds the helper's command line and output redirection and hands them to the process spawner,
 * whose result, a process ID or an error, goes back to the caller unchanged.
 */
#include "auth/detached_process.h"

#include "base/process.h"

namespace nimbrel::auth {

base::Result<pid_t> startDetachedCallbackHelper(const std::string& executable,
                                                const std::string& sessionPath, int logFd) {
  base::childProcess helper{
      .argv = {executable, "auth", "callback-helper", "--session-file", sessionPath},
      .stdoutFd = logFd,
      .stderrFd = logFd,
      .newSession = true,
      .withoutEnv = {std::begin(detachedHelperWithoutEnv), std::end(detachedHelperWithoutEnv)},
  };
  return base::spawnProcess(helper);
}

}  // namespace nimbrel::auth
