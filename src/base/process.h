// Starting child processes on posix_spawn, with every setup step checked and named.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::base {

struct childProcess {
  std::vector<std::string> argv;  // argv[0] names the program
  bool searchPath = false;        // look argv[0] up in $PATH
  // The child's standard streams; -1 puts one on the null device.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // A session of its own: no terminal, so the terminal's ctrl-c and hang-up never reach it.
  bool newSession = false;
  // Variables the child must not see, whatever this process holds.
  std::vector<std::string> withoutEnv;
};

// The child gets 0, 1 and 2 only, and an empty signal mask. It is never waited for here.
// A failed exec reads `exec "name": reason` for a name looked up in $PATH, and
// `posix_spawn path: reason` otherwise; a failed setup step names that step.
Result<pid_t> spawnProcess(const childProcess& child);

Result<std::string> ownExecutablePath();

}  // namespace nimbrel::base
