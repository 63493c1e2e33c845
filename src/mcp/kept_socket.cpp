/*
 * Creates, connects to and probes the Unix stream sockets of kept sessions. Both the listening and
 * the connecting side build their address with the same helper, which refuses a path that does not
 * fit, and successful calls hand the caller a descriptor to close.
 */
#include "mcp/kept_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/format.h"

namespace nimbrel::mcp {
namespace {

// The path needs room for its closing NUL: with Linux's 108-byte sun_path, 107 bytes fit and 108
// give nullopt.
std::optional<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

base::Result<int> listenKeptSocket(const std::string& path) {
  auto address = addressOf(path);
  if (!address) return base::fail("session socket path %s is too long", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(base::systemError("socket", path, errno));
  (void)base::removeFile(path);
  // Set before bind, which creates the file: 0777 without 0177 leaves 0600. The mask is
  // process-wide, so it is restored right after.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  int bindErrno = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 64) != 0) {
    // Read before close(), which may change errno.
    int err = bound != 0 ? bindErrno : errno;
    ::close(fd);
    return std::unexpected(base::systemError(bound != 0 ? "bind" : "listen", path, err));
  }
  return fd;
}

std::expected<int, int> connectKeptSocket(const std::string& path) {
  auto address = addressOf(path);
  if (!address) return std::unexpected(ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

bool keptSessionListening(const std::string& path) {
  auto fd = connectKeptSocket(path);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

}  // namespace nimbrel::mcp
