/*
 * Drives JSON-RPC calls against a scripted server and checks both directions: the exact bytes and
 * headers that go out, and what each status and body turns into on the way back. Most tests loop
 * over a table of cases and compare one string per case, so a failure names the input that caused
 * it. A call ends in one of three ways, an error, a null result pointer or a JSON value, and the
 * reply table covers all three.
 */
#include "jsonrpc/jsonrpc_call.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_writer.h"
#include "base/text.h"
#include "support/environment.h"
#include "support/scripted_server.h"

namespace nimbrel::jsonrpc {
namespace {

using namespace std::chrono_literals;
using base::JSONNumberText;
using base::JSONObject;
using base::JSONValue;
using support::rawReply;
using support::RawRequest;
using support::RawServer;
using support::ScopedEnv;

// The limit turns a reply that never comes into a failed test after five seconds instead of a
// hang.
const http::HTTPClient kQuick{5s};

// gtest builds a new fixture for each test and runs SetUp before the body, so the network
// variables are cleared before a server starts or a request is sent.
class JSONRPCCallTest : public ::testing::Test {
 protected:
  void SetUp() override { env.clearNetworkVariables(); }
  ScopedEnv env;
};

TEST_F(JSONRPCCallTest, RequestBytesAndHeaders) {
  RawServer server([](const RawRequest&) { return rawReply(200, R"({"result":true})"); });
  // An empty object is not the same as nullptr: it is sent as "params":{}, while nullptr leaves
  // the member out, as the ping case shows.
  const JSONValue empty{JSONObject{}};
  // Typed numbers keep their text; members are sorted; strings use the writer's escapes.
  const JSONValue typed{JSONObject{
      {"b", base::JSONArray{JSONValue(JSONNumberText{"1.50"}), JSONValue("<x>")}},
      {"a", JSONValue(JSONNumberText{"1e2"})},
  }};
  // Each body expects id 1, although the three calls go to the same server: the id does not count
  // up from call to call.
  struct {
    const char* method;
    const JSONValue* params;
    std::string body;
  } cases[] = {
      {"tools/list", &empty, R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})"},
      {"tools/call", &typed,
       R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"a":1e2,"b":[1.50,"\u003cx\u003e"]}})"},
      {"ping", nullptr, R"({"id":1,"jsonrpc":"2.0","method":"ping"})"},
  };
  for (const auto& c : cases) {
    auto result =
        callJSONRPCMethodWithClient(kQuick, server.url("/rpc"), "tok en", c.method, c.params);
    ASSERT_TRUE(result) << c.method << ": " << result.error().message();
    // The server keeps its requests in order, so the last one belongs to the call just made.
    auto request = server.requests().back();
    EXPECT_EQ(request.requestLine(), "POST /rpc HTTP/1.1");
    EXPECT_EQ(request.body, c.body) << c.method;
    // The length counts the bytes of the body; for ping that is 40.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(c.body.size()));
  }

  // Exactly these headers: ours, plus what the HTTP client always sends.
  auto headers = server.requests().back().headers();
  // Names are lowercased and sorted because neither case nor order matters here. Comparing whole
  // lists makes an extra, missing or repeated header fail.
  std::vector<std::string> names;
  for (auto& [name, value] : headers) names.push_back(base::toLowerASCII(name));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "accept-encoding", "authorization",
                                             "content-length", "content-type", "host",
                                             "x-quib-caller-client", "x-quib-caller-plugin",
                                             "x-quib-caller-plugin-version"}));
  auto request = server.requests().back();
  // The space in the token reaches the header unchanged.
  EXPECT_EQ(request.header("Authorization"), "Bearer tok en");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-Quib-Caller-Client"), "divadadevod");
  EXPECT_EQ(request.header("X-Quib-Caller-Plugin"), "nimbrel");
  EXPECT_EQ(request.header("X-Quib-Caller-Plugin-Version"), "0.1.4-beta.2");
}

// The first entry whose name matches in any case keeps its place but gets the standard spelling
// and value, and the second match disappears. Headers not yet present are appended, and
// Authorization is left alone.
TEST(ApplyDefaultCallerHeaders, ReplacesWhateverWasSet) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"x-quib-caller-client", "old"},
      {"Authorization", "Bearer t"},
      {"X-QUIB-CALLER-CLIENT", "older"},
  };
  applyDefaultCallerHeaders(headers);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"X-Quib-Caller-Client", "divadadevod"},
                         {"Authorization", "Bearer t"},
                         {"X-Quib-Caller-Plugin", "nimbrel"},
                         {"X-Quib-Caller-Plugin-Version", "0.1.4-beta.2"},
                     }));
}

// An error object wins over a result in the same reply, as the E1 case shows. A code of 1000000 is
// printed as 1e+06, so numeric codes are formatted as floating point.
TEST_F(JSONRPCCallTest, ReplyInterpretation) {
  struct {
    int status;
    std::string body;
    std::string outcome;  // "error: <message>" or the result as compact JSON, "absent" for none
  } cases[] = {
      {200, R"({"jsonrpc":"2.0","id":1,"result":{"b":[1,"x"],"a":1.0}})", R"({"a":1,"b":[1,"x"]})"},
      {200, " \n{\"result\":5}\r\n ", "5"},
      {200, R"({"result":1,"result":2})", "2"},  // the later member counts
      {200, R"({"error":{"code":-32,"message":"x"}})", "error: JSON-RPC error -32: x"},
      {200, R"({"error":{}})", "error: JSON-RPC error <nil>: "},
      {200, R"({"error":{"code":1000000}})", "error: JSON-RPC error 1e+06: "},
      {200, R"({"error":{"code":"E1","message":7},"result":1})", "error: JSON-RPC error E1: "},
      {200, R"({"error":{"code":[1,null]},"result":1})", "error: JSON-RPC error [1 <nil>]: "},
      {200, R"({"error":"boom","result":5})", "5"},  // an error that is not an object is ignored
      {200, R"({"error":null,"result":"ok"})", "\"ok\""},
      {200, "null", "absent"},
      {200, "{}", "absent"},
      {200, R"({"result":null})", "absent"},
      {299, R"({"result":1})", "1"},
      // The status is judged only after the body passed as JSON.
      {500, R"({"error":{"code":1,"message":"m"}})",
       R"(error: HTTP 500 from URL: {"error":{"code":1,"message":"m"}})"},
      {300, "{}", "error: HTTP 300 from URL: {}"},
      {502, "<html>bad gateway</html>",
       "error: non-JSON response from URL: 502 <html>bad gateway</html>"},
      {204, "", "error: non-JSON response from URL: 204 "},
      {200, "{}{}", "error: non-JSON response from URL: 200 {}{}"},
      {200, "{} x", "error: non-JSON response from URL: 200 {} x"},
      {200, "[1]", "error: non-JSON response from URL: 200 [1]"},
      {200, "7", "error: non-JSON response from URL: 200 7"},
  };
  for (const auto& c : cases) {
    // A server per case means its URL is known only at run time, so the table writes URL in its
    // place.
    RawServer server([&](const RawRequest&) { return rawReply(c.status, c.body); });
    std::string url = server.url("/rpc");
    std::string expected = c.outcome;
    if (auto at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, url);

    auto result = callJSONRPCMethodWithClient(kQuick, url, "tok", "tools/list", nullptr);
    // The order matters: the error check must come before the first dereference, and the null
    // check before the second.
    std::string outcome = !result    ? "error: " + result.error().message()
                          : !*result ? "absent"
                                     : base::writeCompactJSON(**result);
    EXPECT_EQ(outcome, expected) << c.status << " " << c.body;
  }
}

TEST_F(JSONRPCCallTest, TransportErrorPassesThrough) {
  // With nullopt the server sends no reply, so the client runs into its limit; 200ms keeps that
  // wait short.
  RawServer server([](const RawRequest&) { return std::nullopt; });
  auto result =
      callJSONRPCMethodWithClient(http::HTTPClient{200ms}, server.url("/rpc"), "tok", "m", nullptr);
  ASSERT_FALSE(result);
  // The message is the HTTP client's own, with no JSON-RPC wording added.
  EXPECT_EQ(result.error().message(), "Post \"" + server.url("/rpc") +
                                          "\": time limit of 200ms exceeded while awaiting "
                                          "reply headers");
}

}  // namespace
}  // namespace nimbrel::jsonrpc
