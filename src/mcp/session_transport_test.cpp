// The session's behaviour over an in-memory transport: no sockets, no processes.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace nimbrel::mcp {
namespace {

// Answers each message sent with the lines `script` returns for it ("@ID" is the message's id).
class fakeTransport final : public transport {
 public:
  using script = std::function<std::vector<std::string>(const std::string& method, int index)>;
  struct record {
    std::vector<std::string> sent;
    std::vector<std::string> negotiated;
    int forgotten = 0;
    bool closed = false;
  };

  fakeTransport(script s, record& r, bool lost = false) : script_(std::move(s)), r_(r) {
    lostAfterFailure_ = lost;
  }

  base::Status send(const outgoingMessage& message, deadlineClock::time_point) override {
    r_.sent.push_back(message.text);
    if (!message.id) return {};  // responses and notifications need no answer
    int index = calls_[message.method]++;
    std::string id = std::to_string(*message.id);
    for (std::string line : script_(message.method, index)) {
      if (line.starts_with("!")) {
        queue_.push_back(base::Error(line.substr(1)));
        continue;
      }
      for (auto at = line.find("@ID"); at != std::string::npos; at = line.find("@ID")) {
        line.replace(at, 3, id);
      }
      queue_.push_back(line);
    }
    return {};
  }
  base::Result<incomingMessage> next(deadlineClock::time_point) override {
    if (queue_.empty()) return base::fail("fake: nothing more");
    auto item = std::move(queue_.front());
    queue_.pop_front();
    if (auto* error = std::get_if<base::Error>(&item)) {
      lost_ = lostAfterFailure_;
      return std::unexpected(*error);
    }
    auto parsed = base::parseJSON(std::get<std::string>(item), {.keepNumberText = true});
    return incomingMessage{std::make_shared<const base::JSONValue>(std::move(*parsed)), {}};
  }
  void close() override { r_.closed = true; }
  const std::string& peer() const override { return name_; }
  std::string_view kind() const override { return "stdio"; }
  void negotiated(std::string_view version) override { r_.negotiated.emplace_back(version); }
  bool lostSession() const override { return lost_; }
  void forget() override {
    ++r_.forgotten;
    lost_ = false;
  }

 private:
  script script_;
  record& r_;
  std::string name_ = "fake";
  std::deque<std::variant<std::string, base::Error>> queue_;
  std::map<std::string, int> calls_;
  bool lost_ = false;
  bool lostAfterFailure_ = false;
};

std::string initialized(const std::string& version = "2025-06-18") {
  return R"({"jsonrpc":"2.0","id":@ID,"result":{"protocolVersion":")" + version +
         R"(","serverInfo":{"name":"s","version":"1"}}})";
}

TEST(MCPSessionOverTransport, HandshakeThenServerTrafficThenOurAnswer) {
  fakeTransport::record seen;
  std::vector<std::string> notices;
  {
    mcpSession session(
        std::make_unique<fakeTransport>(
            [](const std::string& method, int) -> std::vector<std::string> {
              if (method == "initialize") return {initialized()};
              if (method == "tools/call") {
                return {
                    R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
                    R"({"progressToken":1,"progress":1,"total":2,"message":"half"}})",
                    R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})",
                    R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})",
                    R"({"jsonrpc":"2.0","id":99,"result":{}})",  // not ours
                    R"({"jsonrpc":"2.0","id":@ID,"result":{"content":[],)"
                    R"("structuredContent":{"price":1.50,"n":123456789012345678901}}})",
                };
              }
              return {};
            },
            seen),
        sessionOptions{.onNotice = [&](std::string_view line) { notices.emplace_back(line); }});
    auto arguments = base::parseJSON(R"({"price":1.50})", {.keepNumberText = true});
    auto call = callMCPTool(session, "t", *arguments, true);
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(base::writeCompactJSON(*call->structured),
              R"({"n":123456789012345678901,"price":1.50})");
    EXPECT_EQ(base::writeCompactJSON(session.serverInfo()), R"({"name":"s","version":"1"})");
  }
  EXPECT_EQ(seen.negotiated, std::vector<std::string>{"2025-06-18"});
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(notices, std::vector<std::string>{"progress 1/2: half"});
  ASSERT_EQ(seen.sent.size(), 5u);
  EXPECT_TRUE(seen.sent[0].starts_with(R"({"id":1,"jsonrpc":"2.0","method":"initialize")"));
  EXPECT_EQ(seen.sent[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(
      seen.sent[2],
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":1},)"
      R"("arguments":{"price":1.50},"name":"t"}})");
  EXPECT_EQ(seen.sent[3], R"({"id":"srv-1","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(seen.sent[4],
            R"({"id":7,"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})");
}

TEST(MCPSessionOverTransport, Failures) {
  struct {
    const char* name;
    std::vector<std::string> initialize;
    std::vector<std::string> call;
    std::string want;
  } rows[] = {
      {"unknown version",
       {initialized("2099-01-01")},
       {},
       "MCP server \"fake\" speaks protocol version \"2099-01-01\"; this program speaks "
       "2025-03-26, 2025-06-18 and 2025-11-25"},
      {"no version",
       {R"({"jsonrpc":"2.0","id":@ID,"result":{}})"},
       {},
       "initialize result from fake has no protocolVersion"},
      {"transport failure", {initialized()}, {"!the server went away"}, "the server went away"},
      {"error response",
       {initialized()},
       {R"({"jsonrpc":"2.0","id":@ID,"error":{"code":-32602,"message":"bad"}})"},
       "JSON-RPC error -32602: bad"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int) {
                             return method == "initialize" ? row.initialize : row.call;
                           },
                           seen),
                       sessionOptions{});
    auto call = callMCPTool(session, "t", base::JSONObject{});
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message().substr(0, row.want.size()), row.want);
    session.close();
    EXPECT_TRUE(seen.closed);
  }
}

TEST(MCPSessionOverTransport, LostSessionIsOpenedAgainOnce) {
  struct {
    const char* name;
    int losses;
    bool ok;
  } rows[] = {{"once", 1, true}, {"twice", 2, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int index) -> std::vector<std::string> {
                             if (method == "initialize") return {initialized()};
                             if (index < row.losses) return {"!gone"};
                             return {R"({"jsonrpc":"2.0","id":@ID,"result":{"content":[]}})"};
                           },
                           seen, /*lost=*/true),
                       sessionOptions{});
    auto call = callMCPTool(session, "t", base::JSONObject{});
    EXPECT_EQ(bool(call), row.ok);
    EXPECT_EQ(seen.forgotten, 1);
    EXPECT_EQ(seen.negotiated.size(), 2u);
  }
}

}  // namespace
}  // namespace nimbrel::mcp
