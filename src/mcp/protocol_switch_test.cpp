#include "mcp/protocol_switch.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "mcp/notice_line.h"

namespace nimbrel::mcp {
namespace {

TEST(AsksForMCP, OnlyTheRepliesOfMCPServers) {
  const std::string url = "http://127.0.0.1:9/mcp";
  auto sdk400 = [&](const std::string& text) {
    return "HTTP 400 from " + url + R"(: {"jsonrpc":"2.0","error":{"code":-32000,"message":")" +
           text + R"("},"id":null})";
  };
  struct {
    std::string message;
    bool want;
  } rows[] = {
      {"HTTP 406 from " + url + R"(: {"error":{"message":"Not Acceptable"}})", true},
      {"non-JSON response from " + url + ": 406 Not Acceptable", true},
      {sdk400("Bad Request: Server not initialized"), true},
      {sdk400("Bad Request: Mcp-Session-Id header is required"), true},
      {sdk400("Bad Request: No valid session ID provided"), true},
      {sdk400("Bad Request: invalid tool"), false},  // other 400s are plain failures
      {sdk400("bad request: server not initialized"), false},
      {"HTTP 400 from " + url + ": not json", false},
      {"HTTP 406 from http://127.0.0.1:9/other: {}", false},  // another URL
      {"HTTP 401 from " + url + ": {}", false},
      {"JSON-RPC error -32601: Method not found", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(asksForMCP(base::Error(row.message), url), row.want) << row.message;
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
