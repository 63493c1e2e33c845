#include "base/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace nimbrel::base {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t noted = 0;

void note(int signal) {
  if (noted != 0) {
    // Asked twice: no more waiting.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  noted = signal;
}

}  // namespace

void deferInterrupts() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking poll must return and look at the note
  for (int signal : kSignals) {
    struct sigaction old {};
    // A signal the caller of this program chose to ignore stays ignored.
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

int pendingInterrupt() { return noted; }

void endByInterrupt(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace nimbrel::base
