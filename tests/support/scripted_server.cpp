/*
 * One thread accepts connections and starts a worker for each, which reads a request, records it
 * and hands the socket to the script. RawServer builds on this by parsing the bytes and sending
 * back whatever its handler returns. Each blocking wait for input is a 100 ms poll, so the
 * stopping flag is noticed even when a peer stays silent. The lists that workers and the test
 * share are guarded by a mutex.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/text.h"
#include "support/loopback.h"

namespace nimbrel::support {

ScriptedServer::ScriptedServer(Handler handle) : handle_(std::move(handle)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error("scripted server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Only the accept thread adds to workers_ and openFds_, so once it is joined both lists are
  // final.
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined outside the lock, because a worker may still need mu_ to record its request and would
  // deadlock.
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
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  std::string request;
  char buf[8192];
  // Appends one chunk to the request; false means the peer closed, the read failed or the server
  // is stopping.
  auto readMore = [&] {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      request.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  while (request.find("\r\n\r\n") == std::string::npos && readMore()) {
  }
  // Drain a body of known length, so that closing never resets the connection.
  std::size_t headEnd = request.find("\r\n\r\n");
  if (headEnd != std::string::npos) {
    auto length = RawRequest{request.substr(0, headEnd), {}}.header("Content-Length");
    std::size_t want = length ? std::stoul(*length) : 0;
    // The 4 is the blank line's "\r\n\r\n": with headEnd at 100 and a length of 20, reading goes
    // on until 124 bytes are in.
    while (request.size() < headEnd + 4 + want && readMore()) {
    }
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a test that has seen the reply also finds the request.
    // A request cut short is recorded too.
    requests_.push_back(request);
  }
  handle_(fd, request, stopping_);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void holdOpen(int fd, const std::atomic<bool>& stopping) {
  char buf[4096];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    // Input is read and dropped; left unread, it would make poll return at once and the loop spin.
    if (r > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
  }
}

std::vector<std::pair<std::string, std::string>> RawRequest::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Starting at the first line break skips the request line.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    std::size_t start = at + 2;
    at = head.find("\r\n", start);
    // The last header has no line break after it, so `at` is npos and the rest of the head is
    // taken.
    std::string line = head.substr(start, at == std::string::npos ? at : at - start);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.emplace_back(line.substr(0, colon), base::trim(line.substr(colon + 1)));
  }
  return out;
}

std::optional<std::string> RawRequest::header(std::string_view name) const {
  for (auto& [key, value] : headers()) {
    // With duplicate headers the first one wins.
    if (base::equalsIgnoreCaseASCII(key, name)) return value;
  }
  return std::nullopt;
}

std::string rawReply(int status, std::string_view body, std::string_view headers) {
  // Each line in `headers` must end in "\r\n", since the blank line follows directly.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(headers) + "\r\n" + std::string(body);
}

// The server accepts connections as soon as server_ is built, so the members its callback uses
// must be initialised before it.
RawServer::RawServer(Handler handler)
    : handler_(std::move(handler)),
      server_([this](int fd, const std::string& bytes, const std::atomic<bool>& stopping) {
        std::size_t headEnd = bytes.find("\r\n\r\n");
        if (headEnd == std::string::npos) return;  // the client left before a whole head
        RawRequest request{bytes.substr(0, headEnd), bytes.substr(headEnd + 4)};
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        // Called without the lock, so handlers of simultaneous connections can overlap and must
        // guard any state they share.
        if (auto reply = handler_(request)) {
          sendAll(fd, *reply);
        } else {
          holdOpen(fd, stopping);
        }
      }) {}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace nimbrel::support
