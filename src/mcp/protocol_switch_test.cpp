#include "mcp/protocol_switch.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json_reader.h"
#include "mcp/notice_line.h"

namespace nimbrel::mcp {
namespace {

TEST(AsksForMCP, OnlyTheRepliesOfMCPServers) {
  auto sdk400 = [](const std::string& text) {
    return R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")" + text + R"("},"id":null})";
  };
  struct {
    long status;  // 0: not an HTTP failure
    std::string body;
    bool want;
  } rows[] = {
      {406, R"({"error":{"message":"Not Acceptable"}})", true},
      {406, "Not Acceptable", true},
      {400, sdk400("Bad Request: Server not initialized"), true},
      {400, sdk400("Bad Request: Mcp-Session-Id header is required"), true},
      {400, sdk400("Bad Request: No valid session ID provided"), true},
      // A 2026-07-28 server refusing a request without its headers or version.
      {400, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header mismatch"}})",
       true},
      {400, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported"}})", true},
      {400, sdk400("Bad Request: invalid tool"), false},  // other 400s are plain failures
      {400, sdk400("bad request: server not initialized"), false},
      {400, "not json", false},
      {401, "{}", false},
      {0, "", false},  // a JSON-RPC error in a 200 reply
  };
  for (const auto& row : rows) {
    // The message is never read: a redirect may have changed the URL in it.
    base::Error failure("HTTP ? from elsewhere");
    if (row.status != 0) {
      failure = std::move(failure).withHTTPFailure(
          base::HTTPFailure{.status = row.status, .headers = {}, .body = row.body});
    }
    EXPECT_EQ(asksForMCP(base::errorf("list tools: %w", failure)), row.want) << row.body;
  }
}

TEST(NoticeLine, ProgressAndLogLines) {
  struct {
    const char* message;
    std::optional<std::string> want;
  } rows[] = {
      {R"({"method":"notifications/progress","params":{"progressToken":1,"progress":3,"total":10,"message":"copying"}})",
       "progress 3/10: copying"},
      {R"({"method":"notifications/progress","params":{"progress":0.5}})", "progress 0.5"},
      {R"({"method":"notifications/message","params":{"level":"info","data":"step 1"}})",
       "[info] step 1"},
      {R"({"method":"notifications/message","params":{"level":"warning","logger":"db","data":{"n":1}}})",
       "[warning] db: {\"n\":1}"},
      // Escape sequences from a server never reach the terminal.
      {R"({"method":"notifications/message","params":{"level":"info","data":"a\u001b[2Jb\nc"}})",
       "[info] a [2Jb c"},
      {R"({"method":"notifications/cancelled","params":{}})", std::nullopt},
      {R"({"method":"notifications/progress"})", std::nullopt},
  };
  for (const auto& row : rows) {
    auto message = base::parseJSON(row.message);
    ASSERT_TRUE(message) << row.message;
    EXPECT_EQ(noticeLine(*message), row.want) << row.message;
  }
  // A long line is cut, never inside a UTF-8 sequence.
  std::string data(158, 'x');
  data += "\xC3\xA9\xC3\xA9";
  auto line =
      noticeLine(base::JSONObject{{"method", "notifications/message"},
                                  {"params", base::JSONObject{{"level", "i"}, {"data", data}}}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[i] " + std::string(156, 'x') + "...");
}

}  // namespace
}  // namespace nimbrel::mcp
