#include "base/output.h"

#include <unistd.h>

#include <cerrno>

namespace nimbrel::base {

void FdOutput::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool FdOutput::isTerminal() const { return ::isatty(fd_) == 1; }

Streams standardStreams() {
  static FdOutput out(1);
  static FdOutput err(2);
  return Streams{out, err};
}

}  // namespace nimbrel::base
