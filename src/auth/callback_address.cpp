// Listen addresses of the callback server: splitting, binding and the callback URL they give.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "auth/callback_server.h"
#include "base/format.h"
#include "base/text.h"
#include "http/host_port.h"

namespace nimbrel::auth {
namespace {

// Lower case lets the system's text sit inside a longer message: "Address already in use" becomes
// "address already in use".
std::string lowerErrno(int err) { return base::toLowerASCII(std::strerror(err)); }

// Keeps the raw errno next to the text, because listenTCP decides on its IPv4 fallback by
// comparing that number and not the message.
base::Error listenError(std::string_view address, std::string_view op, int err) {
  return base::Error(base::format("listen tcp %s: %s: %s", address, op, lowerErrno(err)), err);
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty host counts as a wildcard too, so ":8123" means every local interface.
bool isWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// Owns the descriptor while bindAndListen can still fail, so each early return closes it. The
// error is built from errno before the guard's destructor runs, so close() cannot overwrite the
// value reported.
class socketGuard {
 public:
  explicit socketGuard(int fd) : fd_(fd) {}
  ~socketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Leaves -1 behind, which makes the destructor skip the close once the caller owns the
  // descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

base::Result<int> bindAndListen(std::string_view address, const sockaddr* addr, socklen_t len,
                                bool dualStack) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(listenError(address, "socket", errno));
  socketGuard guard(fd);
  int on = 1;
  // Has to be set before bind. It lets a port be bound again while old connections on it linger in
  // TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(listenError(address, "setsockopt", errno));
  }
  // Clearing IPV6_V6ONLY makes one IPv6 socket accept IPv4 clients as well. The system default
  // varies, so it is set explicitly, and before bind, after which it can no longer change.
  if (dualStack) {
    int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return std::unexpected(listenError(address, "setsockopt", errno));
    }
  }
  if (::bind(fd, addr, len) != 0) return std::unexpected(listenError(address, "bind", errno));
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(listenError(address, "listen", errno));
  return guard.release();
}

}  // namespace

base::Result<int> listenTCP(std::string_view address, listenOptions options) {
  auto split = http::splitHostPort(address);
  if (!split) return base::fail("listen tcp %s: %w", address, split.error());
  // Port 0 asks the kernel for a free port, so an empty port behaves the same way.
  std::string port = split->port.empty() ? "0" : split->port;
  // The length is tested first so that std::stoi sees at most five digits and cannot overflow.
  // 65535 passes and 65536 is refused; a six-digit "000080" is refused as well. Text that is not
  // all digits goes on to getaddrinfo as a service name.
  if (allDigits(port) && (port.size() > 5 || std::stoi(port) > 65535)) {
    return base::fail("listen tcp %s: address %s: invalid port", address, port);
  }

  if (isWildcardHost(split->host)) {
    // One socket for IPv4 and IPv6 where the system allows it, as a wildcard listener should.
    addrinfo hints{};
    // This lookup serves to turn the port, number or service name, into a port value; the address
    // it finds is not used. Asking for AF_INET makes the cast to sockaddr_in below valid, and
    // sin_port is already in network byte order, so it is copied without htons.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &found);
    if (rc != 0) {
      return base::fail("listen tcp %s: lookup port %s: %s", address, port,
                        base::toLowerASCII(::gai_strerror(rc)));
    }
    uint16_t netPort = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port;
    ::freeaddrinfo(found);
    if (options.ipv6) {
      sockaddr_in6 any6{};
      any6.sin6_family = AF_INET6;
      any6.sin6_addr = in6addr_any;
      any6.sin6_port = netPort;
      auto fd = bindAndListen(address, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
      // Just a missing IPv6 address family leads on to IPv4. Another failure, such as a port in
      // use, is returned as it is, since retrying would hide the real cause.
      if (fd || fd.error().sysErrno() != EAFNOSUPPORT) return fd;
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = netPort;
    return bindAndListen(address, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(split->host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; the other codes have their own text from
    // gai_strerror.
    std::string why = rc == EAI_SYSTEM ? lowerErrno(errno) : base::toLowerASCII(::gai_strerror(rc));
    return base::fail("listen tcp %s: lookup %s: %s", address, split->host, why);
  }
  // A name may resolve to several addresses; like a single listener should, take one, IPv4
  // first.
  const addrinfo* pick = found;
  // pick starts at the head of the list, so a name with IPv6 addresses alone still yields one.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // pick points into the list, so the list is freed after the bind.
  auto fd = bindAndListen(address, pick->ai_addr, pick->ai_addrlen, false);
  ::freeaddrinfo(found);
  return fd;
}

base::Result<std::string> oauthCallbackURLForAddr(std::string_view listenAddr) {
  std::string address = base::trim(listenAddr);
  if (address.empty()) address = std::string(defaultOAuthCallbackAddr);
  auto split = http::splitHostPort(address);
  if (!split) return base::fail("invalid oauth callback address %q: %w", listenAddr, split.error());
  if (split->port == "0" || base::isBlank(split->port)) {
    return base::fail("--detach requires a fixed callback port");
  }
  std::string host = split->host;
  // A wildcard is an address to listen on, not one to visit, so the browser is sent to loopback.
  if (host.empty() || host == "::" || host == "0.0.0.0") host = "127.0.0.1";
  // A colon in the host marks an IPv6 literal, which a URL needs in brackets: host "::1" with port
  // 8123 becomes "[::1]:8123".
  std::string hostport = host.find(':') != std::string::npos ? "[" + host + "]:" + split->port
                                                             : host + ":" + split->port;
  return "http://" + hostport + "/callback";
}

base::Error formatOAuthCallbackListenError(std::string_view listenAddr,
                                           const base::Error& listenFailure) {
  auto url = oauthCallbackURLForAddr(listenAddr);
  // With no URL to name, as for port 0, the message falls back to the bare listen failure.
  if (!url) return base::errorf("oauth callback server unavailable: %w", listenFailure);
  return base::errorf(
      "oauth callback server unavailable on %s: %w. Close the local process using this port or "
      "retry with --callback-addr 127.0.0.1:<free-port>",
      *url, listenFailure);
}

}  // namespace nimbrel::auth
