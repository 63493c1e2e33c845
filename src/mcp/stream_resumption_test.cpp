/*
 * Runs the transport against a local HTTP server whose POST reply is an event stream that ends
 * before the response. One test lets the GET resume the stream and checks the messages handed on
 * and the Last-Event-ID sent; the other checks that a 2026-07-28 request fails without any GET.
 * The handlers run outside the test's thread, so what they record is kept under a mutex or in an
 * atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "mcp/streamable_http_transport.h"
#include "support/environment.h"
#include "support/http_server.h"

namespace nimbrel::mcp {
namespace {

using namespace std::chrono_literals;

// The keys stand in the order writeCompactJSON writes them, so this text serves both as what the
// server sends and as what the test expects.
std::string note(int n) {
  return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":)" +
         std::to_string(n) + "}}";
}

// A server that closes the call's stream after two events and, on the GET, replays one of them
// before the answer: the client must hand each message on once, and send the last id.
TEST(StreamResumption, ReplayedEventsAreNotHandedOnTwice) {
  support::ScopedEnv env;
  env.clearNetworkVariables();
  std::mutex mu;
  std::vector<std::string> lastIDs;
  support::HTTPServer server;
  server->Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    // The retry field replaces the default wait of 1000 ms with 50 ms. The stream ends after id b,
    // so b is what the GET must send.
    res.set_content("retry: 50\nid: a\ndata: " + note(1) + "\n\nid: b\ndata: " + note(2) + "\n\n",
                    "text/event-stream");
  });
  server->Get("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      lastIDs.push_back(req.get_header_value("Last-Event-ID"));
    }
    // Event a is in ex.earlier by now and is skipped; c is new, and its id 7 makes it the answer.
    res.set_content("id: a\ndata: " + note(1) + "\n\nid: c\ndata: " +
                        R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})" + "\n\n",
                    "text/event-stream");
  });
  server.start();

  streamableHTTPTransport link(
      streamableHTTPConfig{.url = server.url("/mcp"), .client = http::HTTPClient{5s}});
  const auto deadline = deadlineClock::now() + 5s;
  ASSERT_TRUE(link.send(outgoingMessage{.text = "{}", .method = "tools/call", .id = 7}, deadline));
  std::vector<std::string> seen;
  for (;;) {
    auto in = link.next(deadline);
    ASSERT_TRUE(in) << in.error().message();
    seen.push_back(base::writeCompactJSON(*in->message));
    if (in->answers == 7) break;
  }
  // The answer's keys come out in another order than the server sent them, because the message was
  // parsed and written again.
  EXPECT_EQ(seen, (std::vector<std::string>{note(1), note(2),
                                            R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})"}));
  std::lock_guard lock(mu);
  // A single entry also shows that one GET was enough.
  EXPECT_EQ(lastIDs, std::vector<std::string>{"b"});
}

// 2026-07-28 has no resumption: the request is lost, and the session may send it again.
TEST(StreamResumption, NoneForTheNewestRevision) {
  support::ScopedEnv env;
  env.clearNetworkVariables();
  std::atomic<int> gets = 0;
  support::HTTPServer server;
  server->Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    // The event has an id, so a missing one cannot be the reason that no GET follows.
    res.set_content("id: a\ndata: " + note(1) + "\n\n", "text/event-stream");
  });
  server->Get("/mcp", [&](const httplib::Request&, httplib::Response& res) {
    ++gets;
    res.status = 405;
  });
  server.start();
  streamableHTTPTransport link(
      streamableHTTPConfig{.url = server.url("/mcp"), .client = http::HTTPClient{5s}});
  const auto deadline = deadlineClock::now() + 5s;
  // A version makes resumable false, so resume fails before its first wait; it also keeps send
  // from starting the listener, whose GET would be counted too.
  ASSERT_TRUE(link.send(
      outgoingMessage{
          .text = "{}", .method = "tools/call", .id = 3, .version = "2026-07-28", .name = "t"},
      deadline));
  ASSERT_TRUE(link.next(deadline));  // the notification
  // The request's own failure, tagged with its id.
  auto end = link.next(deadline);
  // next itself succeeds here: the request's failure travels inside the message.
  ASSERT_TRUE(end);
  EXPECT_EQ(end->answers, 3);
  ASSERT_TRUE(end->failure);
  EXPECT_EQ(end->failure->message(), "event stream from " + server.url("/mcp") +
                                         " ended without the response to tools/call");
  EXPECT_TRUE(base::hasErrno(*end->failure, ECONNRESET));
  // Closing first waits for the workers, so the count read below is final.
  link.close();
  EXPECT_EQ(gets, 0);
}

}  // namespace
}  // namespace nimbrel::mcp
