/*
 * Wraps IPv4 loopback sockets in objects that own their descriptor, with -1 meaning there is none.
 * The two port holders share boundSocket and differ in whether they listen. The client side
 * connects once in its constructor, and rawRequest chains connect, send and read on it.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace nimbrel::support {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A socket bound to 127.0.0.1:port, listening when asked; -1 on failure. `port` becomes the
// bound port.
int boundSocket(int& port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  socklen_t length = sizeof addr;
  // The chain stops at the first failure. getsockname overwrites addr with the real address, so a
  // caller passing port 0 gets back the number the system chose; on failure `port` keeps its old
  // value.
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
                  (listening && ::listen(fd, 8) != 0) ||
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

refusingPort::refusingPort() {
  fd_ = boundSocket(port_, false);
  if (fd_ < 0) throw std::runtime_error("cannot bind a loopback port");
}

refusingPort::~refusingPort() { ::close(fd_); }

// A failed bind does not throw here; callers check listening().
loopbackListener::loopbackListener(int port) : port_(port) { fd_ = boundSocket(port_, true); }

loopbackListener::~loopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int freePort() {
  // The listener closes on return, which frees the port for the caller's program.
  loopbackListener listener;
  if (!listener.listening()) throw std::runtime_error("no free loopback port");
  return listener.port();
}

bool acceptsConnections(int port) { return clientSocket(port).connected(); }

clientSocket::clientSocket(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

clientSocket::~clientSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool clientSocket::send(std::string_view bytes) {
  // A single send call, so a partial write counts as failure. MSG_NOSIGNAL turns a vanished peer
  // into an error instead of a SIGPIPE that would kill the test.
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(bytes.size());
}

std::string clientSocket::readToEnd(std::chrono::milliseconds deadline) {
  std::string out;
  ended_ = false;
  auto end = std::chrono::steady_clock::now() + deadline;
  char buf[16384];
  while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    // Waiting in 50 ms slices lets the loop recheck the deadline while the peer is silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A close (0) or a reset counts as the peer ending the connection; other errors leave ended_
      // false. Bytes read earlier are returned either way.
      ended_ = n == 0 || errno == ECONNRESET;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string rawRequest(int port, const std::string& bytes, std::chrono::milliseconds deadline) {
  clientSocket client(port);
  if (!client.connected()) return "";
  sendAll(client.fd(), bytes);
  return client.readToEnd(deadline);
}

int responseStatus(const std::string& response) {
  // The prefix is 9 characters, so the code sits at 9 to 11 and 12 is the least length: "HTTP/1.1
  // 404 X" gives 404.
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

void sendAll(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // send may take only part: with 4 of 10 bytes gone, the next call starts at offset 4.
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace nimbrel::support
