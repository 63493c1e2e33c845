// The keeper over a real Unix socket and an in-memory MCP server: callers get their own answers
// and notices, and a hostile or foreign peer disturbs nobody else.
#include "mcp/keeper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/json_writer.h"
#include "mcp/fake_transport.h"
#include "mcp/kept_frames.h"
#include "mcp/kept_socket.h"
#include "support/files.h"

namespace nimbrel::mcp {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

int connectTo(const std::string& path) {
  auto fd = connectKeptSocket(path);
  EXPECT_TRUE(fd) << "connect errno " << fd.error();
  return fd ? *fd : -1;
}

// Every frame the keeper sends on `fd` until it sends a result or failure, as compact text,
// but the "started" that each request gets first.
std::vector<std::string> answerOn(int fd) {
  keptFrameReader reader(fd);
  std::vector<std::string> frames;
  for (;;) {
    auto frame = reader.next(clock::now() + 10s);
    if (!frame) {
      frames.push_back("error: " + frame.error().message());
      return frames;
    }
    const std::string type = *frame->findString("type");
    if (type == "started") continue;  // the caller's time limit starts; nothing to compare
    frames.push_back(base::writeCompactJSON(*frame));
    if (type == "result" || type == "failure" || type == "hello") return frames;
  }
}

void sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the keeper closed this connection: what it said is read next
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string request(std::string_view method, bool notices,
                    base::JSONObject params = {{"name", "echo"}}) {
  return base::writeCompactJSON(keptFrame("request", {{"method", std::string(method)},
                                                      {"notices", notices},
                                                      {"params", std::move(params)}})) +
         "\n";
}

// A keeper on a temporary socket in its own thread, over a scripted server whose tools/call
// reports progress under the request's token, says its tools changed and answers with its call
// count and the tool's name; it stops when idle for a moment.
class runningKeeper {
 public:
  explicit runningKeeper(uid_t allowed = ::geteuid())
      : session_(std::make_shared<mcpSession>(
            std::make_unique<fakeTransport>(
                [](const std::string& method, int index) -> std::vector<std::string> {
                  if (method == "initialize") {
                    return {R"({"jsonrpc":"2.0","id":@ID,"result":{"protocolVersion":)"
                            R"("2025-06-18","serverInfo":{"name":"s","version":"1"}}})"};
                  }
                  if (method == "tools/list") {
                    return {R"({"jsonrpc":"2.0","id":@ID,"result":{"tools":[{"name":"t)" +
                            std::to_string(index) + R"("}]}})"};
                  }
                  return {R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
                          R"({"progressToken":@TOKEN,"progress":1,"message":"@NAME"}})",
                          R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
                          R"({"jsonrpc":"2.0","id":@ID,"result":{"count":)" +
                              std::to_string(index + 1) + R"(,"name":"@NAME"}})"};
                },
                record_),
            sessionOptions{
                .onNotice =
                    [this](std::string_view line) { unclaimed_.push_back(std::string(line)); },
                .onNotification = [this](std::string_view method) { tools_.notified(method); }})) {
    EXPECT_TRUE(session_->start());
    auto listener = listenKeptSocket(path());
    EXPECT_TRUE(listener);
    config_.listenFd = listener ? *listener : -1;
    config_.idleTimeout = 500ms;
    config_.allowedUID = allowed;
    config_.hello = base::JSONObject{{"server", toJSON(session_->server())}};
    thread_ = std::thread([this] { ended_ = serveKeptSession(session_, tools_, config_, log_); });
  }
  ~runningKeeper() {
    thread_.join();
    ::close(config_.listenFd);
  }
  std::string path() const { return dir_.file("k.sock"); }
  // The requests the server received, by method.
  long sent(std::string_view method) const {
    return std::count_if(record_.sent.begin(), record_.sent.end(), [&](const std::string& line) {
      return line.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos;
    });
  }
  std::string join() {
    thread_.join();
    thread_ = std::thread([] {});
    return ended_;
  }
  // Notices that reached no caller.
  const std::vector<std::string>& unclaimed() const { return unclaimed_; }

 private:
  support::TempDir dir_;
  fakeTransport::record record_;
  keptToolsWatch tools_;
  std::vector<std::string> unclaimed_;
  std::shared_ptr<mcpSession> session_;
  keeperConfig config_;
  base::StringOutput log_;
  std::string ended_;
  std::thread thread_;
};

// Every caller asks with progress token 1, as commands do; the keeper gives each request its own,
// so that progress reaches the caller whose request it is, and only when it asked.
TEST(Keeper, EachCallerGetsItsOwnAnswerAndOnlyItsOwnNotices) {
  runningKeeper keeper;
  const base::JSONObject progress{{"progressToken", 1}};
  struct caller {
    std::string name;
    bool notices;
    int fd = -1;
  } callers[] = {{"a", true}, {"b", true}, {"c", false}};
  for (auto& c : callers) {
    c.fd = connectTo(keeper.path());
    sendText(c.fd, request("tools/call", c.notices, {{"name", c.name}, {"_meta", progress}}));
  }
  std::vector<int> counts;
  for (auto& c : callers) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> frames = answerOn(c.fd);
    ASSERT_EQ(frames.size(), c.notices ? 2u : 1u);
    if (c.notices) {
      EXPECT_EQ(frames[0], R"({"line":"progress 1: )" + c.name + R"(","type":"notice","v":1})");
    }
    auto result = base::parseJSON(frames.back());
    ASSERT_TRUE(result) << frames.back();
    EXPECT_EQ(*result->find("result")->findString("name"), c.name);
    counts.push_back(static_cast<int>(result->find("result")->find("count")->asNumber()));
    ::close(c.fd);
  }
  std::ranges::sort(counts);
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(keeper.join(), "idle");
  // The progress of the caller that asked for none reached the session's own handler (none, in
  // a keeper), not another caller.
  EXPECT_EQ(keeper.unclaimed(), (std::vector<std::string>{"progress 1: c"}));
}

TEST(Keeper, ToolListsAreKeptUntilTheServerSaysTheyChanged) {
  runningKeeper keeper;
  int fd = connectTo(keeper.path());
  auto ask = [&](std::string_view method, base::JSONObject params) {
    sendText(fd, request(method, false, std::move(params)));
    return answerOn(fd).back();
  };
  const base::JSONObject progress{{"_meta", base::JSONObject{{"progressToken", 7}}}};
  EXPECT_EQ(ask("tools/list", {}), R"({"result":{"tools":[{"name":"t0"}]},"type":"result","v":1})");
  // The same list, whatever the request's _meta: from the keeper.
  EXPECT_EQ(ask("tools/list", progress),
            R"({"result":{"tools":[{"name":"t0"}]},"type":"result","v":1})");
  EXPECT_EQ(keeper.sent("tools/list"), 1);
  // Another page is another list.
  EXPECT_EQ(ask("tools/list", {{"cursor", "p2"}}),
            R"({"result":{"tools":[{"name":"t1"}]},"type":"result","v":1})");
  // The call's answer comes after notifications/tools/list_changed.
  ask("tools/call", {{"name", "echo"}});
  EXPECT_EQ(ask("tools/list", {}), R"({"result":{"tools":[{"name":"t2"}]},"type":"result","v":1})");
  EXPECT_EQ(keeper.sent("tools/list"), 3);
  ::close(fd);
}

TEST(Keeper, AHostilePeerIsRefusedAndOthersGoOn) {
  struct {
    const char* name;
    std::string sent;
    std::string answer;  // the start of the failure's message
  } cases[] = {
      {"not JSON", "hello there\n", "kept-session message is not JSON"},
      {"not a frame", "[1,2]\n", "kept-session message is not a frame"},
      {"another version",
       R"({"v":2,"type":"hello"})"
       "\n",
       "kept-session protocol version 2 is not 1"},
      {"unknown type",
       R"({"v":1,"type":"shutdown"})"
       "\n",
       R"(unknown kept-session message "shutdown")"},
      {"no method",
       R"({"v":1,"type":"request"})"
       "\n",
       "a kept-session request needs a method"},
      // 64 MiB without a line end: refused once past the limit, not read to the end.
      {"64 MiB", std::string(std::size_t{64} << 20, 'x'), "kept-session message longer than"},
  };
  runningKeeper keeper;
  int calm = connectTo(keeper.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int hostile = connectTo(keeper.path());
    std::thread writer([&] { sendText(hostile, c.sent); });
    std::vector<std::string> answer = answerOn(hostile);
    writer.join();
    ASSERT_EQ(answer.size(), 1u);
    auto frame = base::parseJSON(answer[0]);
    ASSERT_TRUE(frame) << answer[0];
    EXPECT_EQ(*frame->findString("type"), "failure");
    EXPECT_TRUE(frame->findString("message")->starts_with(c.answer)) << answer[0];
    ::close(hostile);
    // The session serves the calm caller as before.
    sendText(calm, request("tools/call", false));
    EXPECT_EQ(answerOn(calm).back().find(R"("type":"result")") != std::string::npos, true);
  }
  ::close(calm);
}

// SO_PEERCRED names the peer's user; one the keeper does not serve is told so and let go.
TEST(Keeper, APeerOfAnotherUserIsRefused) {
  runningKeeper keeper(::geteuid() + 1);
  int fd = connectTo(keeper.path());
  sendText(fd, R"({"v":1,"type":"hello"})"
               "\n");
  std::vector<std::string> answer = answerOn(fd);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0],
            R"({"errno":0,"message":"refused: the kept session serves only its own user",)"
            R"("peer_code":0,"type":"failure","v":1})");
  ::close(fd);
  int other = connectTo(keeper.path());
  auto uid = peerUID(other);
  ::close(other);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::geteuid());
}

}  // namespace
}  // namespace nimbrel::mcp
