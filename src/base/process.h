// Starting child processes on posix_spawn, with every setup step checked and named, and
// watching them end.
#pragma once

#include <sys/types.h>

#include <optional>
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
  // A process group of its own (its pid names it), so one signal reaches whatever it starts.
  // A new session makes a new group too.
  bool newProcessGroup = false;
  // The child's whole environment ("NAME=value"); unset: this process's.
  std::optional<std::vector<std::string>> environment;
  // The child's working directory; "" keeps ours.
  std::string cwd;
};

// The child gets 0, 1 and 2 only, and an empty signal mask. It is never waited for here.
// A failed exec reads `exec "name": reason` for a name looked up in $PATH, and
// `posix_spawn path: reason` otherwise; a failed setup step names that step.
Result<pid_t> spawnProcess(const childProcess& child);

Result<std::string> ownExecutablePath();

// How a child ended.
struct childExit {
  int status = 0;  // its exit status, when no signal ended it
  int signal = 0;  // the signal that killed it, 0 when it exited
};

// "exited with status 3" or "was killed by signal 9".
std::string exitText(const childExit& end);

// A close-on-exec descriptor that becomes readable when the child ends (a pidfd), or -1 where
// the kernel offers none.
Result<int> openExitFd(pid_t pid);

// How the child ended, leaving it waitable; nullopt while it runs.
Result<std::optional<childExit>> peekExit(pid_t pid);

// Waits for the child to end and reaps it.
Result<childExit> reapChild(pid_t pid);

// True while a process of the group has not ended. Zombies do not count: an orphan's may stay
// for good where the init process never reaps.
bool groupHasLiveMembers(pid_t pgid);

}  // namespace nimbrel::base
