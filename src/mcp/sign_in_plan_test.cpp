/*
 * Runs probeServer against a local HTTP server that answers initialize without asking for a token,
 * and records the DELETE requests that follow.
 */
#include "mcp/sign_in_plan.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mcp/session.h"
#include "support/http_server.h"

namespace nimbrel::mcp {
namespace {

// An open server makes a session for the probe; the probe must end it as a session is ended.
TEST(ProbeServer, EndsTheSessionAnOpenServerMadeWithTheVersionHeader) {
  // The handlers run on the server's own threads, so the list is locked both there and in the
  // final check.
  std::mutex mu;
  std::vector<std::string> deletes;
  support::HTTPServer server;
  server->Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Mcp-Session-Id", "s-1");
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
  });
  server->Delete("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    deletes.push_back(req.get_header_value("Mcp-Session-Id") + "|" +
                      req.get_header_value("MCP-Protocol-Version"));
    res.status = 200;
  });
  server.start();

  auto challenge = probeServer(http::HTTPClient{std::chrono::seconds(5)}, server.url("/mcp"));
  ASSERT_TRUE(challenge) << challenge.error().message();
  // The Result holds a value, checked above; the optional inside it must be empty, since the
  // server answered 200.
  EXPECT_FALSE(*challenge);
  std::lock_guard lock(mu);
  // Comparing the whole list also catches a second DELETE.
  EXPECT_EQ(deletes, std::vector<std::string>{"s-1|" + std::string(kProtocolVersion)});
}

}  // namespace
}  // namespace nimbrel::mcp
