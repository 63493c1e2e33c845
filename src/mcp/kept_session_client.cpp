/*
 * Sends requests to a keeper process over a Unix socket. connectKeptSession checks the name,
 * derives the socket path from it, connects, and gives the descriptor to a relay, which reaches
 * the caller only after hello() has succeeded. From then on request() writes one frame and reads
 * the keeper's frames in a loop until a result or a failure ends it. The server identity comes
 * from the greeting, while the tool that knownTool can return comes from the latest result frame.
 */
#include "mcp/kept_session_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "mcp/kept_frames.h"
#include "mcp/kept_paths.h"
#include "mcp/kept_socket.h"

namespace nimbrel::mcp {
namespace {

using clock = std::chrono::steady_clock;

// How long a caller waits for the keeper to greet it or to start its request; the keeper does
// both at once, so only a stuck one takes that long.
constexpr auto kKeeperWait = std::chrono::minutes(5);

std::string openHint(std::string_view name) {
  return base::format("open it with `nimbrel-cli session open %s` and the server's flags", name);
}

}  // namespace

base::Error keptSessionNotOpen(std::string_view name) {
  return base::errorf("session %q is not open; %s", name, openHint(name));
}

namespace {

// Owns the descriptor and closes it on destruction. The request frames carry no id, so replies are
// matched by order alone: one request must end before the next begins on the same relay.
class keptSessionRelay final : public sessionRelay {
 public:
  // peer_ is built from name_, not from the moved-from parameter, so name_ has to stay declared
  // before peer_.
  keptSessionRelay(int fd, std::string name, std::chrono::milliseconds timeout,
                   std::function<void(std::string_view)> onNotice)
      : fd_(fd),
        reader_(fd),
        name_(std::move(name)),
        peer_(base::format("kept session %q", name_)),
        timeout_(timeout),
        onNotice_(std::move(onNotice)) {}
  ~keptSessionRelay() override { close(); }

  // A single deadline covers both the write and the read. `target` may be null, and it is filled
  // only once the keeper has answered with a hello.
  base::Status hello(keptTarget* target) {
    const auto deadline = clock::now() + kKeeperWait;
    if (auto sent = writeKeptFrame(fd_, keptFrame("hello"), deadline); !sent)
      return ended(sent.error());
    auto frame = reader_.next(deadline);
    if (!frame) return ended(frame.error());
    if (*frame->findString("type") == "failure")
      return std::unexpected(errorFromFailureFrame(*frame));
    if (*frame->findString("type") != "hello") return base::fail("%s answered no hello", peer_);
    const base::JSONValue* server = frame->find("server");
    server_ = serverIdentityFromJSON(server ? *server : base::JSONValue());
    if (target != nullptr) {
      // A member the keeper left out becomes "", the value keptTarget uses for "does not apply".
      auto text = [&](const char* member) {
        const std::string* s = frame->findString(member);
        return s ? *s : std::string();
      };
      *target = keptTarget{text("url"), text("command"), text("server_name")};
    }
    return {};
  }

  base::Result<jsonrpc::JSONRPCResult> request(std::string_view method,
                                               const base::JSONValue* params) override {
    // Once the keeper says it started, its own time limit ends the request first, and this one
    // is for a keeper stuck.
    auto deadline = clock::now() + kKeeperWait;
    // `notices` tells the keeper whether a callback is set here to receive them.
    base::JSONObject members{{"method", std::string(method)}, {"notices", bool(onNotice_)}};
    if (params != nullptr) members["params"] = *params;
    if (auto sent = writeKeptFrame(fd_, keptFrame("request", std::move(members)), deadline); !sent)
      return ended(sent.error());
    for (;;) {
      auto frame = reader_.next(deadline);
      if (!frame) return ended(frame.error());
      const std::string& type = *frame->findString("type");
      if (type == "started") {
        // The limit starts afresh at the `started` frame, so waiting before it does not use up the
        // timeout. With a timeout of 30 s, the keeper has 35 s from here to finish; notices do not
        // extend that.
        deadline = clock::now() + timeout_ + std::chrono::seconds(5);
        continue;
      }
      if (type == "notice") {
        const std::string* line = frame->findString("line");
        // A notice without a line, or with no callback set, is dropped and the wait goes on.
        if (onNotice_ && line) onNotice_(*line);
        continue;
      }
      if (type == "result") {
        const base::JSONValue* tool = frame->find("tool");
        // Replaced with each result, and cleared when the frame has no tool object, so knownTool
        // does not answer from an earlier request.
        tool_ = tool != nullptr && tool->isObject() ? *tool : base::JSONValue();
        const base::JSONValue* result = frame->find("result");
        if (result == nullptr || result->isNull()) return jsonrpc::JSONRPCResult();
        // Copied, because the frame that holds the value is gone once this returns.
        return std::make_shared<const base::JSONValue>(*result);
      }
      if (type == "failure") return std::unexpected(errorFromFailureFrame(*frame));
      return base::fail("%s sent an unknown message %q", peer_, type);
    }
  }

  const serverIdentity& server() const override { return server_; }
  // The pointer leads into tool_, so its content holds only until the next result frame replaces
  // it.
  const base::JSONValue* knownTool(std::string_view name) const override {
    const std::string* named = tool_.isObject() ? tool_.findString("name") : nullptr;
    return named != nullptr && *named == name ? &tool_ : nullptr;
  }
  const std::string& peer() const override { return peer_; }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed: a second close(), such as the destructor's, must not hit a
    // number the process has since reused.
    fd_ = -1;
  }

 private:
  // A connection that broke mid-way: the keeper is gone or refused us.
  std::unexpected<base::Error> ended(const base::Error& why) {
    // An interrupted or timed-out wait does not show that the session ended, so the error passes
    // unchanged, without advice to open it again.
    if (why.sysErrno() == EINTR || why.sysErrno() == ETIMEDOUT) return std::unexpected(why);
    return base::fail("%s ended: %w; %s", peer_, why, openHint(name_));
  }

  int fd_;
  keptFrameReader reader_;
  std::string name_;
  std::string peer_;
  std::chrono::milliseconds timeout_;
  std::function<void(std::string_view)> onNotice_;
  serverIdentity server_;
  base::JSONValue tool_;  // from the last result frame
};

}  // namespace

base::Result<std::unique_ptr<sessionRelay>> connectKeptSession(
    std::string_view name, std::chrono::milliseconds timeout,
    std::function<void(std::string_view)> onNotice, keptTarget* target) {
  if (auto ok = checkSessionName(name); !ok) return std::unexpected(ok.error());
  auto dir = keptSessionDir();
  if (!dir) return std::unexpected(dir.error());
  const keptSessionPaths paths = keptSessionPathsIn(*dir, name);
  auto fd = connectKeptSocket(paths.socket);
  if (!fd) {
    // No socket file exists, so there is nothing to clean up, unlike the refused connection below.
    if (fd.error() == ENOENT) return std::unexpected(keptSessionNotOpen(name));
    if (fd.error() == ECONNREFUSED) {
      // Nobody listens: the keeper died without cleaning up.
      (void)base::removeFile(paths.socket);
      (void)base::removeFile(paths.record);
      return base::fail("session %q is no longer open (its keeper is gone); %s", name,
                        openHint(name));
    }
    return std::unexpected(base::systemError("connect", paths.socket, fd.error()));
  }
  auto relay =
      std::make_unique<keptSessionRelay>(*fd, std::string(name), timeout, std::move(onNotice));
  // The relay already owns the descriptor, so a failed greeting closes it when the relay is
  // destroyed.
  if (auto greeted = relay->hello(target); !greeted) return std::unexpected(greeted.error());
  return relay;
}

}  // namespace nimbrel::mcp
