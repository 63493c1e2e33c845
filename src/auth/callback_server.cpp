// The callback server: our own accept loop and one thread per connection, each answering one
// request. Owning the connections lets idle browser pre-connections and stalled clients never
// hold up the real callback, and lets Close end idle ones at once.
#include "auth/callback_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "auth/callback_address.h"
#include "auth/callback_http.h"
#include "auth/callback_page.h"
#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/pipes.h"
#include "base/text.h"

namespace nimbrel::auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kShutdownGrace = std::chrono::seconds(2);
// How long a connection may sit before sending a request, and stall inside one. These only
// bound the life of a connection's own thread; they never delay other connections.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kIOTimeout = std::chrono::seconds(10);
// After the answer, what the client still sends (a body nobody reads) is drained for a while,
// so closing does not reset the connection before the client has read the answer.
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 1 << 20;
constexpr std::size_t kMaxConnections = 128;
constexpr auto kSignalCheck = std::chrono::milliseconds(200);

// The two one-slot queues. A hand-off never blocks: a full slot drops the new item.
class outcomeSlots {
 public:
  void offerDelivery(std::string code) {
    {
      std::lock_guard lock(mu_);
      if (!delivery_) delivery_ = std::move(code);
    }
    filled_.ring();
  }
  void offerError(base::Error error) {
    {
      std::lock_guard lock(mu_);
      if (!error_) error_ = std::move(error);
    }
    filled_.ring();
  }
  base::Result<callbackDelivery> wait(std::chrono::nanoseconds span) {
    // Far-off deadlines would overflow the clock; they are as good as none.
    constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
    const bool forever = span >= kForever;
    const auto deadline = forever ? Clock::time_point::max() : Clock::now() + span;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (delivery_) {
          callbackDelivery out{std::move(*delivery_)};
          delivery_.reset();
          return out;
        }
        if (error_) {
          base::Error out = std::move(*error_);
          error_.reset();
          return std::unexpected(std::move(out));
        }
      }
      const auto now = Clock::now();
      if (now >= deadline) return std::unexpected(base::Error("oauth callback timeout", ETIMEDOUT));
      // Without the pipe, the slots are looked at every so often.
      auto until = forever ? now + std::chrono::hours(1) : deadline;
      if (filled_.fd() < 0) until = std::min(until, now + kSignalCheck);
      // A sign-in inside an MCP command runs with the interrupt signals held back: the wait
      // lets one through and notes it, so that Ctrl-C still ends it.
      if (!base::waitReadable(filled_.fd(), until)) {
        return std::unexpected(base::interruptedWhile("waiting for the sign-in in the browser"));
      }
      filled_.drain();
    }
  }

 private:
  std::mutex mu_;
  std::optional<std::string> delivery_;
  std::optional<base::Error> error_;
  base::wakePipe filled_;  // rung by each offer
};

struct connection {
  int fd = -1;
  std::atomic<bool> active{false};    // a request has begun arriving
  std::atomic<bool> answered{false};  // the answer is written; only draining is left
  bool done = false;                  // guarded by the server's connection mutex
  std::thread thread;
};

// No request has begun: nothing read yet and nothing waiting to be read.
bool isIdle(const connection& conn) {
  if (conn.answered) return true;
  if (conn.active) return false;
  char byte;
  return ::recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Waits for the socket within `timeout`; false on timeout or error.
bool waitSocket(int fd, short events, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string ipText(const sockaddr_storage& addr, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    port = ntohs(in6.sin6_port);
    std::string text = buf;
    char ifname[IF_NAMESIZE] = {};
    if (in6.sin6_scope_id != 0 && ::if_indextoname(in6.sin6_scope_id, ifname) != nullptr) {
      text += "%" + std::string(ifname);
    }
    return text;
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &in4.sin_addr, buf, sizeof buf);
  port = ntohs(in4.sin_port);
  return buf;
}

// One read within `timeout`: the byte count, 0 at the peer's end, -1 on timeout or error.
ssize_t readSome(int fd, char* buf, std::size_t size, std::chrono::milliseconds timeout) {
  if (!waitSocket(fd, POLLIN, timeout)) return -1;
  ssize_t n;
  do {
    n = ::recv(fd, buf, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitSocket(fd, POLLOUT, kIOTimeout)) return;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser is gone; nothing to tell it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

class loopbackCallbackServer final : public oauthCallbackServer {
 public:
  loopbackCallbackServer(int listenFd, std::string listenAddr, std::string state,
                         std::string callbackURL, std::optional<callbackPage> successPage,
                         std::optional<issuerCheck> issuer)
      : listenFd_(listenFd),
        listenAddr_(std::move(listenAddr)),
        state_(std::move(state)),
        callbackURL_(std::move(callbackURL)),
        successPage_(std::move(successPage)),
        issuer_(std::move(issuer)) {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~loopbackCallbackServer() override { Close(); }

  const std::string& callbackURL() const override { return callbackURL_; }

  base::Result<callbackDelivery> waitForDelivery(std::chrono::nanoseconds span) override {
    return slots_.wait(span);
  }

  base::Status Close() override {
    if (closed_.exchange(true)) return {};
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    acceptThread_.join();
    ::close(listenFd_);

    bool expired = false;
    {
      std::unique_lock lock(connMu_);
      for (auto& conn : connections_) {
        if (!conn->done && isIdle(*conn)) ::shutdown(conn->fd, SHUT_RDWR);
      }
      auto allDone = [&] {
        for (auto& conn : connections_) {
          if (!conn->done) return false;
        }
        return true;
      };
      if (!connCv_.wait_for(lock, kShutdownGrace, allDone)) {
        expired = true;
        for (auto& conn : connections_) {
          if (!conn->done) ::shutdown(conn->fd, SHUT_RDWR);
        }
      }
    }
    // Every connection thread is finished or about to be, its socket shut down.
    for (auto& conn : connections_) conn->thread.join();
    connections_.clear();
    if (expired) return base::fail("shutdown oauth callback server: grace period expired");
    return {};
  }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (stopping_) return;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of resources for now; connections ending will free some.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        slots_.offerError(base::systemError("accept tcp", listenAddr_, err));
        return;
      }
      std::lock_guard lock(connMu_);
      reapFinished();
      if (stopping_ || connections_.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      auto& conn = connections_.emplace_back(std::make_unique<connection>());
      conn->fd = fd;
      connection* raw = conn.get();
      conn->thread = std::thread([this, raw] { serveConnection(*raw); });
    }
  }

  // Joins the threads of connections that have ended; called with connMu_ held.
  void reapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serveConnection(connection& conn) {
    std::optional<callbackOutcome> outcome;
    std::string answer = answerRequest(conn, outcome);
    writeAll(conn.fd, answer);
    // The page is written; now the waiting command may act on the outcome.
    if (outcome) {
      if (outcome->deliveryCode) {
        slots_.offerDelivery(std::move(*outcome->deliveryCode));
      } else if (outcome->error) {
        slots_.offerError(std::move(*outcome->error));
      }
    }
    if (!answer.empty()) {
      conn.answered = true;
      drain(conn.fd);
    }
    std::lock_guard lock(connMu_);
    ::close(conn.fd);
    conn.fd = -1;
    conn.done = true;
    connCv_.notify_all();
  }

  // Reads the request head and routes it; "" when the client left or stalled before the head
  // was complete. Whatever follows the head is never waited for.
  std::string answerRequest(connection& conn, std::optional<callbackOutcome>& outcome) {
    requestHeadReader reader;
    char buf[4096];
    auto progress = requestHeadReader::progress::needMore;
    while (progress == requestHeadReader::progress::needMore) {
      auto timeout = conn.active ? std::chrono::milliseconds(kIOTimeout)
                                 : std::chrono::milliseconds(kIdleTimeout);
      ssize_t n = readSome(conn.fd, buf, sizeof buf, timeout);
      if (n <= 0) return "";
      conn.active = true;
      progress = reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (progress == requestHeadReader::progress::bad) return std::string(badRequestResponse());
    const requestHead& head = reader.head();
    auto target = splitRequestTarget(head.target);
    if (!target) return std::string(badRequestResponse());
    if (target->path != "/callback") {
      return formatResponse(head, 404, "text/plain; charset=utf-8", "404 page not found\n");
    }
    outcome = handleCallback(target->query, state_, successPage_, issuer_);
    return formatResponse(head, outcome->page.status, outcome->page.contentType,
                          outcome->page.body);
  }

  static void drain(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + kDrainTimeout;
    std::size_t total = 0;
    char buf[4096];
    while (total < kMaxDrainBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      ssize_t n = readSome(fd, buf, sizeof buf, left);
      if (n <= 0) return;
      total += static_cast<std::size_t>(n);
    }
  }

  const int listenFd_;
  const std::string listenAddr_;
  const std::string state_;
  const std::string callbackURL_;
  const std::optional<callbackPage> successPage_;
  const std::optional<issuerCheck> issuer_;
  outcomeSlots slots_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::thread acceptThread_;
  std::mutex connMu_;
  std::condition_variable connCv_;
  std::list<std::unique_ptr<connection>> connections_;
};

// host:port of the listener as the system reports it, an IPv6 host in brackets.
base::Result<std::string> listenerAddressText(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(base::systemError("getsockname", "", errno));
  }
  int port = 0;
  std::string host = ipText(addr, port);
  if (addr.ss_family == AF_INET6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace

base::Result<std::unique_ptr<oauthCallbackServer>> newOAuthCallbackServer(
    std::string_view listenAddr, std::string_view state, std::string_view /*codeVerifier*/,
    std::string_view /*codeChallenge*/, listenOptions options,
    std::optional<callbackPage> successPage, std::optional<issuerCheck> issuer) {
  auto fd = listenTCP(listenAddr, options);
  if (!fd) return std::unexpected(formatOAuthCallbackListenError(listenAddr, fd.error()));
  auto local = listenerAddressText(*fd);
  if (!local) {
    ::close(*fd);
    return std::unexpected(formatOAuthCallbackListenError(listenAddr, local.error()));
  }
  // A browser cannot be sent to a wildcard address, whichever family the listener got.
  std::string hostport = *local;
  for (std::string_view wildcard : {"[::]:", "0.0.0.0:", ":"}) {
    if (hostport.starts_with(wildcard)) {
      hostport = "127.0.0.1:" + hostport.substr(wildcard.size());
      break;
    }
  }
  return std::make_unique<loopbackCallbackServer>(*fd, *local, std::string(state),
                                                  "http://" + hostport + "/callback",
                                                  std::move(successPage), std::move(issuer));
}

}  // namespace nimbrel::auth
