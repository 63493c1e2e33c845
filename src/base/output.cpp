#include "base/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace nimbrel::base {
namespace {

// EBADF when `fd` was closed and now stands on the null device; 0 when it was open.
int reserveClosedStream(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return 0;
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0 && null != fd) {
    ::dup2(null, fd);
    ::close(null);
  }
  return EBADF;
}

}  // namespace

void FdOutput::write(std::string_view text) {
  while (!text.empty() && failure_ == 0) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno != EINTR) failure_ = errno;
      continue;
    }
    if (n == 0) {
      failure_ = EIO;  // no progress: retrying would spin
      continue;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool FdOutput::isTerminal() const { return ::isatty(fd_) == 1; }

Streams standardStreams() {
  // In order, so the null device opened for one closed stream lands on its own number.
  static const std::array<int, 2> closed{reserveClosedStream(1), reserveClosedStream(2)};
  static FdOutput out(1, closed[0]);
  static FdOutput err(2, closed[1]);
  return Streams{out, err};
}

std::optional<Error> outputFailure(const Output& out) {
  int failure = out.failure();
  if (failure == 0) return std::nullopt;
  return Error(format("failed to write to standard output: %s", std::strerror(failure)), failure);
}

}  // namespace nimbrel::base
