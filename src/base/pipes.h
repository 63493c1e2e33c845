// Pipes to and from a child: owned ends, non-blocking mode, and writes that survive a reader
// that has gone.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <utility>

#include "base/error.h"

namespace nimbrel::base {

// Closes and forgets the descriptor; -1 is left alone.
void closeFd(int& fd);
Status setNonBlocking(int fd);

struct writeOutcome {
  ssize_t written;
  int err;  // errno of a failed write, 0 otherwise
};

// writev that turns a vanished reader into EPIPE without the SIGPIPE that would end this
// program (it keeps the default, so that `| head` ends it).
Result<writeOutcome> writeHoldingSIGPIPE(int fd, const iovec* iov, int count);

// Both ends of a close-on-exec pipe, closed on destruction unless released.
class pipePair {
 public:
  pipePair() = default;
  ~pipePair() {
    closeFd(fds_[0]);
    closeFd(fds_[1]);
  }
  pipePair(const pipePair&) = delete;
  pipePair& operator=(const pipePair&) = delete;

  Status open();
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  int releaseRead() { return std::exchange(fds_[0], -1); }
  int releaseWrite() { return std::exchange(fds_[1], -1); }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  int fds_[2] = {-1, -1};
};

// A pipe one thread waits on (fd() readable) and any thread rings. Without one (out of
// descriptors) fd() is -1 and a wait ends only at its deadline.
class wakePipe {
 public:
  wakePipe();
  ~wakePipe() {
    closeFd(fds_[0]);
    closeFd(fds_[1]);
  }
  wakePipe(const wakePipe&) = delete;
  wakePipe& operator=(const wakePipe&) = delete;

  int fd() const { return fds_[0]; }
  void ring() const;
  // Empties it, so that the next wait waits for the next ring.
  void drain() const;

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace nimbrel::base
