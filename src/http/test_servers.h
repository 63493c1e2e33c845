// Servers and environment helpers for the jsonrpc tests: everything listens on 127.0.0.1 with
// an ephemeral port and is stopped and joined when it goes out of scope.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace nimbrel::http::testing {

// Sets or unsets variables; the previous values come back on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A copy would restore the same variables a second time, perhaps over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // A name that was unset before is unset again, not set to an empty string. Nested scopes must
  // end in reverse order, or an outer value comes back too early.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void put(const std::string& name, const std::optional<std::string>& value) {
    // Only the first put of a name saves the old value: with A at first, putting B and then C
    // still restores A.
    if (!saved_.contains(name)) {
      // The text is copied at once, because setenv may invalidate the pointer that getenv
      // returned.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // No proxy or extra trusted roots from the environment that runs the tests.
  void clearNetworkVariables() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
          "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      put(name, std::nullopt);
    }
  }

 private:
  // nullopt means that the variable was unset before.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A cpp-httplib server running on its own thread.
class HTTPServer {
 public:
  // Takes ownership of the server; pass an httplib::SSLServer to serve TLS.
  explicit HTTPServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {}
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  ~HTTPServer() { stop(); }

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  // Call after the routes are set.
  void start() {
    // Binding on the calling thread makes the port known before start() returns and lets a failure
    // be thrown to the caller.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost, so wait until it does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("not started");
      std::this_thread::yield();
    }
  }
  void stop() {
    // Makes a second call harmless, and also the destructor's call when start() never ran.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

struct RawRequest {
  std::string head;  // request line and header lines, without the blank line
  std::string body;

  // With no header lines find gives npos, and substr then returns the whole head.
  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
  // Keeps the order and repeated names. A line without a colon is skipped, and the walk ends with
  // the line that has no line break after it.
  std::vector<std::pair<std::string, std::string>> headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      std::size_t start = at + 2;
      at = head.find("\r\n", start);
      std::string line = head.substr(start, at == std::string::npos ? at : at - start);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      out.emplace_back(line.substr(0, colon), base::trim(line.substr(colon + 1)));
    }
    return out;
  }
  // The name is matched without regard to case, and the first of several equal names wins.
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [key, value] : headers()) {
      if (base::equalsIgnoreCaseASCII(key, name)) return value;
    }
    return std::nullopt;
  }
};

// Each extra header must end with its own \r\n, since the blank line follows directly. Connection:
// close fits a server that closes the connection after one reply.
inline std::string rawReply(int status, std::string_view body, std::string_view headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(headers) + "\r\n" + std::string(body);
}

// Serves one connection at a time and records the exact request bytes. The handler gives the
// reply bytes, or nullopt to leave the connection open and silent until the client leaves or
// the server stops.
class RawServer {
 public:
  using Handler = std::function<std::optional<std::string>(const RawRequest&)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("raw server setup failed");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the sockets are ready and all members exist, even mu_ and requests_,
    // which are declared after thread_. Clients can connect as soon as the constructor returns,
    // because the socket is already listening.
    thread_ = std::thread([this] { serve(); });
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  // The byte is never read, so the pipe stays readable and every later wait sees the stop. The
  // descriptors are closed after the join, when the thread no longer polls them. A handler that
  // blocks holds up the join.
  ~RawServer() {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // False once the server is told to stop; otherwise whether `fd` became readable.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without a time limit and tries again when poll fails, as it does when a signal
    // interrupts it.
    while (::poll(fds, 2, -1) < 0) {
    }
    // The stop wins even if fd is readable too. A hang-up on fd also ends the wait with true, and
    // the read that follows then notices it.
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (waitReadable(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      bool keepServing = handle(fd);
      ::close(fd);
      if (!keepServing) return;
    }
  }

  // Returns false only when the server is to stop. A client that leaves early gives true, so the
  // next connection is still served.
  bool handle(int fd) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    char buffer[65536];
    // Reads until the head, its four-byte separator and the announced body are in: a 50-byte head
    // with Content-Length 2 needs 56 bytes.
    while (headEnd == std::string::npos || data.size() < headEnd + 4 + wanted) {
      if (!waitReadable(fd)) return false;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return true;
      data.append(buffer, static_cast<std::size_t>(n));
      // Searches all the data so far, since the separator may be split across two reads.
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        RawRequest head{data.substr(0, headEnd), {}};
        // Without this header wanted stays 0, and the request counts as complete at the blank
        // line.
        if (auto length = head.header("Content-Length")) wanted = std::stoul(*length);
      }
    }
    RawRequest request{data.substr(0, headEnd), data.substr(headEnd + 4, wanted)};
    {
      // The request is recorded before the handler runs, so a client that has its reply will find
      // it in requests(). The lock is released first, so a slow handler doesn't block readers.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    std::optional<std::string> reply = handler_(request);
    if (!reply) {
      // Reads and drops whatever the client still sends; zero or an error means that it has left.
      while (waitReadable(fd)) {
        if (::read(fd, buffer, sizeof buffer) <= 0) return true;
      }
      return false;
    }
    for (std::size_t sent = 0; sent < reply->size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Handler handler_;
  int listen_ = -1;
  // The read end is polled by the server thread; the destructor writes to the other end.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which the server thread fills and tests read; mutable so that the const
  // requests() can lock it.
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
};

// A loopback port with nothing listening on it.
inline int closedPort() {
  // Lets the kernel choose a free port, notes the number and closes the socket without ever
  // listening. Nothing reserves the port after that, so use it soon.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace nimbrel::http::testing
