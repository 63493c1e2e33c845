/*
 * Wraps the pipe and signal calls that talking to a child process needs. A closed or never opened
 * descriptor is held as -1, which closeFd, ring and drain all skip, so closing twice is harmless.
 */
#include "base/pipes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace nimbrel::base {

void closeFd(int& fd) {
  if (fd < 0) return;
  // Nothing is left to flush on a pipe, so a failed close loses nothing.
  (void)::close(fd);
  fd = -1;
}

Status setNonBlocking(int fd) {
  // The current flags are read first because F_SETFL replaces the whole set; setting O_NONBLOCK
  // alone would clear flags such as O_APPEND.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(systemError("fcntl F_GETFL", "", errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(systemError("fcntl F_SETFL", "O_NONBLOCK", errno));
  return {};
}

// The signal is held back for this thread and swallowed when this write raised it.
Result<writeOutcome> writeHoldingSIGPIPE(int fd, const iovec* iov, int count) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t pending;
  if (::sigpending(&pending) != 0) return std::unexpected(systemError("sigpending", "", errno));
  // A pending SIGPIPE does not queue, so an earlier one would merge with ours; it is noted here so
  // that it is not swallowed below.
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old); rc != 0)
    return std::unexpected(systemError("pthread_sigmask", "SIG_BLOCK SIGPIPE", rc));
  ssize_t n = ::writev(fd, iov, count);
  int err = n < 0 ? errno : 0;
  if (err == EPIPE && !alreadyPending) {
    timespec zero{};
    while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Comes after the swallowing: unblocking with our SIGPIPE still pending would deliver it.
  if (int rc = ::pthread_sigmask(SIG_SETMASK, &old, nullptr); rc != 0)
    return std::unexpected(systemError("pthread_sigmask", "SIG_SETMASK", rc));
  return writeOutcome{n, err};
}

wakePipe::wakePipe() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

void wakePipe::ring() const {
  const char byte = 1;
  if (fds_[1] >= 0) (void)!::write(fds_[1], &byte, 1);  // a full pipe is already rung
}

void wakePipe::drain() const {
  char drained[64];
  // The read end is non-blocking, so an empty pipe ends the loop; 100 rings take reads of 64 and
  // 36 bytes.
  while (fds_[0] >= 0 && ::read(fds_[0], drained, sizeof drained) > 0) {
  }
}

Status pipePair::open() {
  if (::pipe2(fds_, O_CLOEXEC) != 0)
    return std::unexpected(systemError("pipe2", "O_CLOEXEC", errno));
  return {};
}

}  // namespace nimbrel::base
