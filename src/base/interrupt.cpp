/*
 * Turns the first signal into a note that waiting code checks, and a second one into an immediate
 * end. deferInterrupts installs the handler, blocks the signals and saves in window the mask that
 * waitReady gives to ppoll, so it has to run before the first wait. The handler shares noted,
 * which is never reset, and the atomic guarded slots with ordinary code.
 */
#include "base/interrupt.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/format.h"

namespace nimbrel::base {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t noted = 0;
std::atomic<pid_t> guarded[8];
sigset_t window;

void note(int signal) {
  if (noted != 0) {
    // Asked twice: no more waiting, and nothing of ours left behind.
    for (auto& group : guarded) {
      // 0 marks a free slot and must be skipped, as kill with 0 signals the program's own group.
      if (pid_t pgid = group.load(); pgid > 0) ::kill(-pgid, SIGKILL);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    // The signal is blocked while its handler runs, so the raised one acts on return.
    return;
  }
  noted = signal;
}

sigset_t ours() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void deferInterrupts() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait must return and look at the note
  for (int signal : kSignals) {
    struct sigaction old {};
    // A signal the caller of this program chose to ignore stays ignored.
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  sigset_t block = ours();
  ::pthread_sigmask(SIG_BLOCK, &block, &window);
  // The earlier mask may already have blocked one of these, which would keep it from ending a
  // wait.
  for (int signal : kSignals) sigdelset(&window, signal);
}

const sigset_t* interruptWindow() { return &window; }

int pendingInterrupt() { return noted; }

int takeInterrupt() {
  sigset_t unblock = ours();
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  return noted;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return format("signal %d", signal);
  }
}

Error interruptedWhile(std::string_view doing) {
  return Error(format("interrupted by %s while %s", signalName(noted), doing), EINTR);
}

void allowSecondInterrupt() {
  sigset_t unblock = ours();
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  if (noted != 0) return false;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives a zero wait, since ppoll rejects a negative time.
  left = std::max(left, std::chrono::milliseconds(0));
  timespec span{static_cast<time_t>(left.count() / 1000),
                static_cast<long>(left.count() % 1000) * 1000000};
  pollfd one{fd, events, 0};
  ::ppoll(&one, 1, &span, &window);
  // True after a timeout too: the result tells only whether a signal was noted.
  return noted == 0;
}

void endByInterrupt(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void guardChildGroup(pid_t pgid) {
  for (auto& group : guarded) {
    // A failed exchange overwrites this with the slot's content, so each slot needs a fresh 0.
    pid_t empty = 0;
    if (group.compare_exchange_strong(empty, pgid)) return;
  }
}

void releaseChildGroup(pid_t pgid) {
  for (auto& group : guarded) {
    pid_t expected = pgid;
    group.compare_exchange_strong(expected, 0);
  }
}

}  // namespace nimbrel::base
