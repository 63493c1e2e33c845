// Ctrl-C, SIGTERM and SIGHUP during an MCP exchange, which must be wound up first (the request
// cancelled, the session ended, a child in a process group of its own stopped): the signals are
// held back except while waiting (ppoll with interruptWindow), a signal that arrives is noted,
// the work in progress fails and winds up, and main reports it with the signal's exit status. A
// second signal kills the guarded groups and ends the program at once.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::base {

// From here on, the three signals are blocked in the calling thread and only set a note when
// let through.
void deferInterrupts();
// The signal mask to wait with: the three signals let through.
const sigset_t* interruptWindow();
// The signal noted, 0 when none.
int pendingInterrupt();
// Lets through what was held back; the signal noted, 0 when none.
int takeInterrupt();
// "SIGINT", "SIGTERM" or "SIGHUP" (else "signal N").
std::string signalName(int signal);
// What a wait cut short by the noted signal fails with: "interrupted by SIGINT while <doing>",
// carrying EINTR so that callers tell it from other failures.
Error interruptedWhile(std::string_view doing);
// After the first signal: the calling thread takes the next one at once, which then ends the
// program (and the guarded groups) without waiting for the clean-up in progress.
void allowSecondInterrupt();
// Waits until `fd` is ready for `events` (poll(2)), the deadline passes or a signal is noted
// (false). A negative fd only waits, so that a held-back signal is noted.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline);
inline bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  return waitReady(fd, POLLIN, deadline);
}
// Ends the process by the noted signal, with its default action.
[[noreturn]] void endByInterrupt(int signal);

// Process groups a second signal kills before the program goes.
void guardChildGroup(pid_t pgid);
void releaseChildGroup(pid_t pgid);

}  // namespace nimbrel::base
