/*
 * Runs a small TCP server for tests with one accept thread and a worker thread for each
 * connection. A worker reads the request head and a body of declared length, records the text
 * under the mutex, and only then calls the handler with the raw socket. It closes the socket once
 * the handler returns, so a handler must not close it. The waits here last at most 100 ms before
 * the stop flag is looked at again, and handlers have to heed that flag too, because the
 * destructor joins the workers.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace nimbrel::e2e {

ScriptedServer::ScriptedServer(Handler handle) : handle_(std::move(handle)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0)
    throw std::runtime_error("scripted server: cannot listen");
  // Port 0 let the kernel pick a free port, so the real number has to be read back.
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  // Joined before workers_ is walked below, so no new worker can be added meanwhile.
  acceptThread_.join();
  close(listenFd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined outside the lock: a worker needs mu_ to record its request and would otherwise deadlock
  // with this loop.
  for (auto& t : workers_) t.join();
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      std::string request;
      char buf[8192];
      // Read the head (and whatever body arrives with it within a short while).
      while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Drain a body of known length, so that closing never resets the connection.
      std::size_t headEnd = request.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = request.substr(0, headEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t at = head.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:", and stoul skips the blank after it. With
        // headEnd at 100 and a length of 20, the loop below reads until it has 124 bytes.
        std::size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
        while (request.size() < headEnd + 4 + want && !stopping_) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 100) <= 0) continue;
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      handle_(fd, request, stopping_);
      shutdown(fd, SHUT_WR);
      close(fd);
    });
  }
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
    // connection an error return; SIGPIPE would by default end the whole test process.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

void holdOpen(int fd, const std::atomic<bool>& stopping) {
  char buf[4096];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    // Incoming bytes are read and dropped, since poll would return at once in each round if they
    // stayed unread.
    if (r > 0 && read(fd, buf, sizeof buf) <= 0) return;
  }
}

// Each line in `extraHeaders` must end with its own "\r\n", because Content-Length follows
// directly.
std::string httpResponse(int status, const std::string& body, const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace nimbrel::e2e
