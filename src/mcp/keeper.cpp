#include "mcp/keeper.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/json_writer.h"
#include "mcp/kept_frames.h"

namespace nimbrel::mcp {
namespace {

using clock = std::chrono::steady_clock;
constexpr auto kWriteTime = std::chrono::seconds(5);
constexpr auto kSlice = std::chrono::milliseconds(200);
constexpr std::size_t kMaxConnections = 64;

struct connection {
  explicit connection(int socket) : fd(socket), reader(socket) {}
  int fd;
  keptFrameReader reader;
  bool done = false;
};

class keeper {
 public:
  keeper(std::unique_ptr<mcpSession>& session, keptNoticeRoute& route, const keeperConfig& config,
         base::Output& log)
      : session_(session), route_(route), config_(config), log_(log) {}
  ~keeper() {
    for (auto& c : connections_) ::close(c.fd);
  }

  std::string serve() {
    lastUsed_ = clock::now();
    const bool watched =
        !config_.socketPath.empty() && ::stat(config_.socketPath.c_str(), &socket_) == 0;
    for (;;) {
      if (int signal = base::pendingInterrupt(); signal != 0) {
        return "signal " + base::signalName(signal);
      }
      if (session_->serverGone()) return "server gone";
      if (watched && !socketStillOurs()) return "socket removed";
      if (clock::now() - lastUsed_ >= config_.idleTimeout) return "idle";
      if (ended_) return ended_reason_;
      waitForWork();
      acceptNew();
      for (auto& c : connections_) serveConnection(c);
      connections_.remove_if([](const connection& c) {
        if (c.done) ::close(c.fd);
        return c.done;
      });
    }
  }

 private:
  bool socketStillOurs() const {
    struct stat now {};
    return ::stat(config_.socketPath.c_str(), &now) == 0 && now.st_ino == socket_.st_ino &&
           now.st_dev == socket_.st_dev;
  }

  void waitForWork() {
    std::vector<pollfd> fds{{config_.listenFd, POLLIN, 0}};
    for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    auto left = config_.idleTimeout - (clock::now() - lastUsed_);
    auto wait = std::clamp<clock::duration>(left, std::chrono::milliseconds(1), kSlice);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    timespec span{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    ::ppoll(fds.data(), fds.size(), &span, base::interruptWindow());
  }

  void acceptNew() {
    for (;;) {
      int fd = ::accept4(config_.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;  // nothing waiting (the listener is non-blocking), or out of room
      auto uid = peerUID(fd);
      if (!uid || *uid != config_.allowedUID) {
        (void)writeKeptFrame(fd,
                             failureFrame(base::Error("refused: the kept session serves only its "
                                                      "own user")),
                             clock::now() + kWriteTime);
        log_.write(base::format("refused a connection from uid %d\n",
                                uid ? static_cast<long long>(*uid) : -1LL));
        ::close(fd);
        continue;
      }
      if (connections_.size() >= kMaxConnections) {
        (void)writeKeptFrame(fd, failureFrame(base::Error("the kept session is busy")),
                             clock::now() + kWriteTime);
        ::close(fd);
        continue;
      }
      connections_.emplace_back(fd);
    }
  }

  // Every whole frame the connection has sent; a bad one ends that connection only.
  void serveConnection(connection& c) {
    if (c.done) return;
    c.reader.fill();
    for (;;) {
      auto frame = c.reader.buffered();
      if (!frame) {
        (void)writeKeptFrame(c.fd, failureFrame(frame.error()), clock::now() + kWriteTime);
        c.done = true;
        return;
      }
      if (!*frame) {
        if (c.reader.closed()) c.done = true;
        return;
      }
      handle(c, **frame);
      if (c.done || ended_) return;
    }
  }

  void reply(connection& c, const base::JSONValue& frame) {
    if (!writeKeptFrame(c.fd, frame, clock::now() + kWriteTime)) c.done = true;
  }

  void handle(connection& c, const base::JSONValue& frame) {
    const std::string& type = *frame.findString("type");
    if (type == "hello") {
      lastUsed_ = clock::now();  // a request is on its way
      base::JSONObject hello = config_.hello;
      hello["pid"] = base::jsonInteger(::getpid());
      reply(c, keptFrame("hello", std::move(hello)));
      return;
    }
    if (type != "request") {
      reply(c, failureFrame(base::errorf("unknown kept-session message %q", type)));
      c.done = true;
      return;
    }
    const std::string* method = frame.findString("method");
    if (method == nullptr || method->empty()) {
      reply(c, failureFrame(base::Error("a kept-session request needs a method")));
      c.done = true;
      return;
    }
    const base::JSONValue* params = frame.find("params");
    if (auto cached = cachedList(*method, params)) {
      lastUsed_ = clock::now();
      reply(c, keptFrame("result", {{"result", *cached}}));
      if (config_.onUsed) config_.onUsed();
      return;
    }
    // The caller's time limit runs from here, not from its place in the queue.
    reply(c, keptFrame("started"));
    if (c.done) return;
    const base::JSONValue* notices = frame.find("notices");
    if (notices != nullptr && notices->isBool() && notices->asBool()) {
      route_.to = [this, &c](std::string_view line) {
        reply(c, keptFrame("notice", {{"line", std::string(line)}}));
      };
    }
    auto result = session_->request(*method, params);
    if (!result && config_.reopen && base::pendingInterrupt() == 0) {
      if (auto fresh = config_.reopen(result.error())) {
        session_->close();
        session_ = std::move(fresh);
        result = session_->request(*method, params);
      }
    }
    route_.to = {};
    lastUsed_ = clock::now();
    if (result) {
      const base::JSONValue value = *result ? **result : base::JSONValue();
      keepList(*method, params, value);
      reply(c, keptFrame("result", {{"result", value}}));
    } else {
      reply(c, failureFrame(result.error()));
    }
    // After the answer, which no bookkeeping should delay.
    if (config_.onUsed) config_.onUsed();
    if (result) return;
    if (base::pendingInterrupt() != 0) {
      ended_ = true;
      ended_reason_ = "signal " + base::signalName(base::pendingInterrupt());
    }
  }

  // The key of a tools/list request: its params but the per-request _meta.
  static std::optional<std::string> listKey(std::string_view method,
                                            const base::JSONValue* params) {
    if (method != "tools/list") return std::nullopt;
    base::JSONObject rest;
    if (params != nullptr && params->isObject()) rest = params->asObject();
    rest.erase("_meta");
    return base::writeCompactJSON(base::JSONValue(std::move(rest)));
  }

  std::optional<base::JSONValue> cachedList(std::string_view method,
                                            const base::JSONValue* params) {
    auto key = listKey(method, params);
    if (!key || lists_.empty()) return std::nullopt;
    // A local server may have said since that its tools changed.
    session_->drainPending();
    if (route_.toolsChanged) {
      route_.toolsChanged = false;
      lists_.clear();
      return std::nullopt;
    }
    auto it = lists_.find(*key);
    if (it == lists_.end()) return std::nullopt;
    if (it->second.expires && clock::now() >= *it->second.expires) {
      lists_.erase(it);
      return std::nullopt;
    }
    return it->second.result;
  }

  void keepList(std::string_view method, const base::JSONValue* params,
                const base::JSONValue& result) {
    auto key = listKey(method, params);
    if (!key) return;
    if (route_.toolsChanged) {
      route_.toolsChanged = false;
      lists_.clear();
    }
    // Over HTTP a change would be told on a stream nobody reads between requests.
    const base::JSONValue& capabilities = session_->server().capabilities;
    const base::JSONValue* tools = capabilities.isObject() ? capabilities.find("tools") : nullptr;
    const base::JSONValue* changes =
        tools && tools->isObject() ? tools->find("listChanged") : nullptr;
    if (changes && changes->isBool() && changes->asBool() && session_->transportKind() != "stdio") {
      return;
    }
    keptList entry{result, std::nullopt};
    if (const base::JSONValue* ttl = result.isObject() ? result.find("ttlMs") : nullptr;
        ttl && ttl->isNumber()) {
      if (ttl->asNumber() <= 0) return;
      entry.expires =
          clock::now() + std::chrono::milliseconds(static_cast<long long>(ttl->asNumber()));
    }
    lists_[*key] = std::move(entry);
  }

  struct keptList {
    base::JSONValue result;
    std::optional<clock::time_point> expires;
  };

  std::unique_ptr<mcpSession>& session_;
  keptNoticeRoute& route_;
  const keeperConfig& config_;
  base::Output& log_;
  std::list<connection> connections_;
  clock::time_point lastUsed_;
  std::map<std::string, keptList> lists_;
  bool ended_ = false;
  std::string ended_reason_;
  struct stat socket_ {};
};

}  // namespace

base::Result<uid_t> peerUID(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return std::unexpected(base::systemError("getsockopt SO_PEERCRED", "", errno));
  }
  return cred.uid;
}

std::string serveKeptSession(std::unique_ptr<mcpSession>& session, keptNoticeRoute& route,
                             const keeperConfig& config, base::Output& log) {
  return keeper(session, route, config, log).serve();
}

}  // namespace nimbrel::mcp
