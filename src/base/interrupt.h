// Ctrl-C, SIGTERM and SIGHUP while a child must be ended first: the signal is noted, the work
// in progress fails, everything is cleaned up, and main then ends the process by the same
// signal. A second signal ends it at once.
#pragma once

namespace nimbrel::base {

// From here on, the three signals only set a note (and interrupt blocking calls).
void deferInterrupts();
// The signal noted, 0 when none.
int pendingInterrupt();
// Ends the process by the noted signal, with its default action.
[[noreturn]] void endByInterrupt(int signal);

}  // namespace nimbrel::base
