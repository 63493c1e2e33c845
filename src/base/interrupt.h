// Ctrl-C, SIGTERM and SIGHUP while a child in a process group of its own must be ended first:
// the signals are held back except while waiting (ppoll with interruptWindow), a signal that
// arrives is noted, the work in progress fails, the child is ended, and main then ends the
// process by the same signal. A second signal kills the guarded groups and ends it at once.
#pragma once

#include <signal.h>
#include <sys/types.h>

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
// Ends the process by the noted signal, with its default action.
[[noreturn]] void endByInterrupt(int signal);

// Process groups a second signal kills before the program goes.
void guardChildGroup(pid_t pgid);
void releaseChildGroup(pid_t pgid);

}  // namespace nimbrel::base
