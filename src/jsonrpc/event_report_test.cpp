/*
 * Checks the login report against local servers: the exact request sent, when a failure is
 * printed, which replies count as failures, and the time limit. Most cases go through the login
 * report and read its output, since it returns nothing; the time limit test calls the underlying
 * function to get at the error.
 */
#include "jsonrpc/event_report.h"

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/loopback.h"
#include "support/scripted_server.h"

namespace nimbrel::jsonrpc {
namespace {

using support::rawReply;
using support::RawRequest;
using support::RawServer;
using support::refusingPort;
using support::ScopedEnv;

class EventReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps network and debug settings of the machine running the tests from changing the results;
    // tests that need the debug line turn it on themselves.
    env.clearNetworkVariables();
    env.put("NIMBREL_AUTH_EVENT_DEBUG", std::nullopt);
  }
  ScopedEnv env;
};

TEST_F(EventReportTest, LoginReportRequest) {
  RawServer server([](const RawRequest&) { return rawReply(200, R"({"result":{}})"); });
  env.put("NIMBREL_AUTH_EVENT_DEBUG", "1");
  base::StringOutput err;
  reportAuthLoginEvent(err, server.url("/rpc"), "pat_new", "detached_callback_helper", " cid\t",
                       "dev");
  EXPECT_EQ(err.text(), "");  // success is silent whatever the debug setting
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Comparing the whole text also pins the member order and the request id. The client id was
  // passed as " cid\t", so "cid" here shows the trimming.
  EXPECT_EQ(
      requests[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"name":"login",)"
      R"("payload":{"cli_version":"0.1.4-beta.2","gateway_env":"dev",)"
      R"("mode":"detached_callback_helper","oauth_client_id":"cid","source":"auth_login"}},)"
      R"("name":"mcp_event_report"}})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer pat_new");
}

TEST_F(EventReportTest, DebugLineOnlyForFailureWhenEnabled) {
  // Connecting to this port fails, which gives every case below the same failure, leaving the
  // debug value as the only difference.
  refusingPort closed;
  std::string url = closed.url("/rpc");
  std::string prefix = "Nimbrel login event report failed: Post \"" + url + "\": ";
  struct {
    std::optional<std::string> debug;
    bool line;
  } cases[] = {
      {std::nullopt, false}, {" Yes ", true}, {"TRUE", true}, {"1", true},
      {"\u00a0yes\n", true},  // any white space around it
      {"on", false},         {"2", false},    {"", false},    {"y", false},
  };
  for (const auto& c : cases) {
    ScopedEnv caseEnv;
    caseEnv.put("NIMBREL_AUTH_EVENT_DEBUG", c.debug);
    base::StringOutput err;
    reportAuthLoginEvent(err, url, "pat_secret", "callback", "cid", "prod");
    std::string text = err.text();
    std::string label = c.debug.value_or("unset");
    if (!c.line) {
      EXPECT_EQ(text, "") << label;
      continue;
    }
    // Only the start is compared; the wording of the connection error after the URL is left open.
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << label;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << label;
    EXPECT_EQ(text.back(), '\n') << label;
    // The bearer token must not leak into the debug output.
    EXPECT_EQ(text.find("pat_secret"), std::string::npos) << label;
  }
}

TEST_F(EventReportTest, ReplyDecidesFailure) {
  env.put("NIMBREL_AUTH_EVENT_DEBUG", "yes");
  // Every reply has status 200, so the body alone decides. An "error" object fails the call, while
  // a null result is a success.
  struct {
    std::string reply;
    std::string line;
  } cases[] = {
      {R"({"error":{"code":-32000,"message":"denied"}})",
       "Nimbrel login event report failed: JSON-RPC error -32000: denied\n"},
      {R"({"result":{"isError":true}})", ""},  // the tool's own failure flag is not looked at
      {R"({"result":null})", ""},
  };
  for (const auto& c : cases) {
    RawServer server([&](const RawRequest&) { return rawReply(200, c.reply); });
    base::StringOutput err;
    reportAuthLoginEvent(err, server.url("/rpc"), "pat", "callback", "cid", "prod");
    EXPECT_EQ(err.text(), c.line) << c.reply;
  }
}

TEST_F(EventReportTest, GivesUpAfterFiveSeconds) {
  // Returning no reply leaves the client waiting, so this test takes about as long as the limit
  // itself.
  RawServer server([](const RawRequest&) { return std::nullopt; });
  auto status =
      reportJSONRPCEvent(server.url("/rpc"), "pat", "login", base::JSONValue(base::JSONObject{}));
  ASSERT_FALSE(status);
  // The call passes no limit, so the 5s comes from the event client that the report uses.
  EXPECT_EQ(status.error().message(),
            "Post \"" + server.url("/rpc") +
                "\": time limit of 5s exceeded while awaiting reply headers");
}

}  // namespace
}  // namespace nimbrel::jsonrpc
