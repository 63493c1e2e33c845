#include "mcp/keeper.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/json_writer.h"
#include "base/pipes.h"
#include "base/work_pool.h"
#include "mcp/kept_frames.h"

namespace nimbrel::mcp {
namespace {

using clock = std::chrono::steady_clock;
constexpr auto kWriteTime = std::chrono::seconds(5);
constexpr auto kNoticeWriteTime = std::chrono::milliseconds(500);
constexpr auto kSlice = std::chrono::milliseconds(200);
constexpr std::size_t kMaxConnections = 64;

// A caller's connection. While `busy`, a worker thread serves its request and alone writes to
// it; the keeper's thread does not read it, and waits on it only for its caller leaving.
struct connection {
  explicit connection(int socket) : fd(socket), reader(socket) {}
  int fd;
  keptFrameReader reader;
  std::atomic<bool> done{false};  // a notice may fail on another worker's thread
  std::atomic<bool> busy{false};
  std::atomic<bool> left{false};  // the caller hung up while its request ran
};

// One request as a worker thread sends it.
struct keptRequest {
  std::string method;
  std::optional<base::JSONValue> params;
  bool notices = false;
};

class keeper {
 public:
  keeper(std::shared_ptr<mcpSession>& session, keptToolsWatch& tools, const keeperConfig& config,
         base::Output& log)
      : session_(session), tools_(tools), config_(config), log_(log) {}
  ~keeper() {
    pool_.stop();
    for (auto& c : connections_) ::close(c.fd);
  }

  std::string serve() {
    touch();
    current()->stayOpen();
    const bool watched =
        !config_.socketPath.empty() && ::stat(config_.socketPath.c_str(), &socket_) == 0;
    for (;;) {
      if (int signal = base::pendingInterrupt(); signal != 0) {
        return stop("signal " + base::signalName(signal));
      }
      if (current()->serverGone()) return stop("server gone");
      if (watched && !socketStillOurs()) return stop("socket removed");
      if (!anyBusy() && clock::now() - lastUsed() >= config_.idleTimeout) return stop("idle");
      waitForWork();
      // Notifications and pings that came between requests, answered now.
      current()->drainPending();
      acceptNew();
      for (auto& c : connections_)
        if (!c.busy) serveConnection(c);
      connections_.remove_if([](connection& c) {
        if (!c.done || c.busy) return false;
        ::close(c.fd);
        return true;
      });
    }
  }

 private:
  // Every request in flight ends (its server told it is cancelled) before the session does.
  std::string stop(std::string reason) {
    std::string why = base::pendingInterrupt() != 0
                          ? base::interruptedWhile("its kept session served it").message()
                          : base::format("the kept session ended (%s)", reason);
    forEachSession([&](mcpSession& s) { s.interruptAll(why); });
    pool_.stop();
    return reason;
  }

  std::shared_ptr<mcpSession> current() {
    std::lock_guard lock(sessionMu_);
    return session_;
  }

  // The current session and those a renewal replaced while requests still ran on them.
  void forEachSession(const std::function<void(mcpSession&)>& act) {
    std::vector<std::shared_ptr<mcpSession>> all;
    {
      std::lock_guard lock(sessionMu_);
      all.push_back(session_);
      std::erase_if(retired_, [](const auto& old) { return old.expired(); });
      for (const auto& old : retired_)
        if (auto alive = old.lock()) all.push_back(std::move(alive));
    }
    for (const auto& s : all) act(*s);
  }

  void touch() {
    std::lock_guard lock(usedMu_);
    lastUsed_ = clock::now();
  }
  clock::time_point lastUsed() {
    std::lock_guard lock(usedMu_);
    return lastUsed_;
  }

  bool anyBusy() const {
    for (const auto& c : connections_)
      if (c.busy) return true;
    return false;
  }

  bool socketStillOurs() const {
    struct stat now {};
    return ::stat(config_.socketPath.c_str(), &now) == 0 && now.st_ino == socket_.st_ino &&
           now.st_dev == socket_.st_dev;
  }

  // Busy connections are watched only for their caller leaving: its request is then given up.
  void waitForWork() {
    std::vector<pollfd> fds{{config_.listenFd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    std::vector<connection*> watched;
    for (auto& c : connections_) {
      if (c.busy && c.left) continue;
      fds.push_back({c.fd, static_cast<short>(c.busy ? POLLRDHUP : POLLIN), 0});
      watched.push_back(&c);
    }
    auto left = config_.idleTimeout - (clock::now() - lastUsed());
    auto wait = std::clamp<clock::duration>(left, std::chrono::milliseconds(1), kSlice);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    timespec span{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    ::ppoll(fds.data(), fds.size(), &span, base::interruptWindow());
    bool gone = false;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      connection& c = *watched[i];
      if (c.busy && (fds[i + 2].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        c.left = true;
        gone = true;
      }
    }
    if (gone) forEachSession([](mcpSession& s) { s.wakeAll(); });
    wake_.drain();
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

  // Every whole frame the connection has sent, up to a request, which a worker takes; a bad
  // frame ends that connection only.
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
      if (c.done || c.busy) return;
    }
  }

  // A connection that failed once gets nothing more: a frame may have gone out in part.
  static void reply(connection& c, const base::JSONValue& frame,
                    clock::duration within = kWriteTime) {
    if (c.done) return;
    if (!writeKeptFrame(c.fd, frame, clock::now() + within)) c.done = true;
  }

  void handle(connection& c, const base::JSONValue& frame) {
    const std::string& type = *frame.findString("type");
    if (type == "hello") {
      touch();  // a request is on its way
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
      touch();
      reply(c, keptFrame("result", {{"result", *cached}}));
      if (config_.onUsed) used();
      return;
    }
    const base::JSONValue* notices = frame.find("notices");
    keptRequest request{.method = *method,
                        .params = params ? std::optional(ownProgressToken(*params)) : std::nullopt,
                        .notices = notices != nullptr && notices->isBool() && notices->asBool()};
    c.busy = true;
    pool_.run([this, &c, request = std::move(request)] {
      run(c, request);
      c.busy = false;
      wake_.ring();
    });
  }

  // Callers all ask with the same progress token: each request gets one of its own, which is
  // how the session tells whose progress the server reports.
  base::JSONValue ownProgressToken(const base::JSONValue& params) {
    if (progressTokenIn(&params) == nullptr) return params;
    base::JSONValue mine = params;
    mine.mutableObject()["_meta"].mutableObject()["progressToken"] =
        base::jsonInteger(nextToken_++);
    return mine;
  }

  // On the worker's thread.
  void run(connection& c, const keptRequest& request) {
    // The caller's time limit runs from here.
    reply(c, keptFrame("started"));
    if (c.done) return;
    requestHooks hooks{.abandoned = &c.left};
    if (request.notices) {
      // Written while the session reads for everyone: a caller that does not read its notices
      // (stopped with Ctrl-Z) holds the others up a moment once, then gets no more.
      hooks.onNotice = [&c](std::string_view line) {
        reply(c, keptFrame("notice", {{"line", std::string(line)}}), kNoticeWriteTime);
      };
    }
    const base::JSONValue* params = request.params ? &*request.params : nullptr;
    std::shared_ptr<mcpSession> session = current();
    auto result = session->request(request.method, params, &hooks);
    if (!result && config_.reopen && base::pendingInterrupt() == 0) {
      if (auto fresh = renewed(session, result.error())) {
        result = fresh->request(request.method, params, &hooks);
        session = std::move(fresh);
      }
    }
    touch();
    if (result) {
      const base::JSONValue value = *result ? **result : base::JSONValue();
      keepList(*session, request.method, params, value);
      base::JSONObject answer{{"result", value}};
      // The caller checks a call's answer against the tool's definition: it comes along.
      if (auto tool = request.method == "tools/call" ? cachedTool(params) : std::nullopt) {
        answer["tool"] = std::move(*tool);
      }
      reply(c, keptFrame("result", std::move(answer)));
    } else {
      reply(c, failureFrame(result.error()));
    }
    // After the answer, which no bookkeeping should delay.
    if (config_.onUsed) used();
  }

  // The session to send a failed request again on: the one another request renewed meanwhile,
  // or one renewed now; nullptr when the failure stands.
  std::shared_ptr<mcpSession> renewed(const std::shared_ptr<mcpSession>& failed,
                                      const base::Error& failure) {
    std::lock_guard renewing(renewMu_);
    if (auto now = current(); now != failed) return now;
    std::unique_ptr<mcpSession> fresh = config_.reopen(failure);
    if (!fresh) return nullptr;
    std::shared_ptr<mcpSession> shared = std::move(fresh);
    shared->stayOpen();
    std::lock_guard lock(sessionMu_);
    // The old one ends, with DELETE, when the last request on it does.
    retired_.push_back(session_);
    session_ = shared;
    return shared;
  }

  void used() {
    std::lock_guard lock(usedMu_);
    config_.onUsed();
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
    if (!key) return std::nullopt;
    // What the server said since is handled: the keeper's loop drains it before it serves.
    std::lock_guard lock(listsMu_);
    if (tools_.changed.exchange(false)) {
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

  // The definition of the tool a tools/call names, from a list held and still valid.
  std::optional<base::JSONValue> cachedTool(const base::JSONValue* params) {
    const std::string* name =
        params != nullptr && params->isObject() ? params->findString("name") : nullptr;
    if (name == nullptr) return std::nullopt;
    std::lock_guard lock(listsMu_);
    if (tools_.changed) return std::nullopt;
    for (const auto& [key, list] : lists_) {
      if (list.expires && clock::now() >= *list.expires) continue;
      const base::JSONValue* tools = list.result.isObject() ? list.result.find("tools") : nullptr;
      if (tools == nullptr || !tools->isArray()) continue;
      for (const base::JSONValue& tool : tools->asArray()) {
        const std::string* named = tool.isObject() ? tool.findString("name") : nullptr;
        if (named != nullptr && *named == *name) return tool;
      }
    }
    return std::nullopt;
  }

  void keepList(mcpSession& session, std::string_view method, const base::JSONValue* params,
                const base::JSONValue& result) {
    auto key = listKey(method, params);
    if (!key) return;
    std::lock_guard lock(listsMu_);
    if (tools_.changed.exchange(false)) lists_.clear();
    // A change the server would tell on a stream it does not keep open would go unheard.
    const base::JSONValue capabilities = session.serverCapabilities();
    const base::JSONValue* tools = capabilities.isObject() ? capabilities.find("tools") : nullptr;
    const base::JSONValue* changes =
        tools && tools->isObject() ? tools->find("listChanged") : nullptr;
    if (changes && changes->isBool() && changes->asBool() && !session.hearsNotifications()) {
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

  std::shared_ptr<mcpSession>& session_;  // under sessionMu_
  keptToolsWatch& tools_;
  const keeperConfig& config_;
  base::Output& log_;  // the keeper's thread only
  std::list<connection> connections_;
  std::vector<std::weak_ptr<mcpSession>> retired_;  // under sessionMu_
  std::mutex sessionMu_;
  std::mutex renewMu_;  // one renewal at a time
  std::mutex usedMu_;
  clock::time_point lastUsed_;
  std::mutex listsMu_;
  std::map<std::string, keptList> lists_;
  std::atomic<long long> nextToken_{1};
  base::workPool pool_;  // the workers
  base::wakePipe wake_;  // a worker that ends rings it: its connection is read again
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

std::string serveKeptSession(std::shared_ptr<mcpSession>& session, keptToolsWatch& tools,
                             const keeperConfig& config, base::Output& log) {
  return keeper(session, tools, config, log).serve();
}

}  // namespace nimbrel::mcp
