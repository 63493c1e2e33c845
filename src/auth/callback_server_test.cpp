/*
 * Exercises the callback server over real loopback sockets, together with the helpers that derive
 * its URL, word a listen failure and bind a port. A server test starts its own server, normally on
 * port 0, reads the port the system picked out of callbackURL(), sends requests through httplib or
 * a raw socket, and then asks waitForDelivery what was handed over. The browser's page and the
 * waiter's outcome are separate results, so many tests check both. A wait consumes the outcome it
 * returns, which makes the order of waits within a test matter.
 */
#include "auth/callback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/callback_address.h"
#include "auth/callback_encoding.h"
#include "auth/callback_page.h"
#include "httplib.h"
#include "support/loopback.h"

namespace nimbrel::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// startServer passes this state to the server, while the request strings below spell it out as
// st4te, so the two must change together.
constexpr const char* kState = "st4te";

TEST(CallbackURLForAddr, Forms) {
  struct {
    const char* address;
    const char* want;  // the URL or the error
  } cases[] = {
      {"", "http://127.0.0.1:3000/callback"},
      {"  ", "http://127.0.0.1:3000/callback"},
      {"0.0.0.0:3000", "http://127.0.0.1:3000/callback"},
      {":3000", "http://127.0.0.1:3000/callback"},
      {"[::]:3000", "http://127.0.0.1:3000/callback"},
      {"[::1]:3000", "http://[::1]:3000/callback"},
      {" localhost:3000 ", "http://localhost:3000/callback"},
      {"127.0.0.1:0", "--detach requires a fixed callback port"},
      {"127.0.0.1:", "--detach requires a fixed callback port"},
      {"127.0.0.1 ",
       "invalid oauth callback address \"127.0.0.1 \": address 127.0.0.1: missing port in "
       "address"},
  };
  for (const auto& c : cases) {
    auto url = oauthCallbackURLForAddr(c.address);
    // URL and error share one expected string, so a case that succeeds where it should fail shows
    // up as a plain mismatch.
    EXPECT_EQ(url ? *url : url.error().message(), c.want) << c.address;
  }
}

// The made-up "tcp x" in the cause differs from the address passed in, which shows that the cause
// is carried over word for word and not rebuilt from the address.
TEST(CallbackListenError, WithAndWithoutUsableAddress) {
  base::Error cause("listen tcp x: bind: address already in use");
  EXPECT_EQ(formatOAuthCallbackListenError("127.0.0.1:3000", cause).message(),
            "oauth callback server unavailable on http://127.0.0.1:3000/callback: listen tcp x: "
            "bind: address already in use. Close the local process using this port or retry "
            "with --callback-addr 127.0.0.1:<free-port>");
  // An address without a fixed port still reports the listen failure, not the address error.
  EXPECT_EQ(formatOAuthCallbackListenError("127.0.0.1:0", cause).message(),
            "oauth callback server unavailable: listen tcp x: bind: address already in use");
}

// The part after "listen tcp ADDR:" names what was wrong: the whole address when no port can be
// split off, but only 99999 when the port exceeds 65535.
TEST(ListenTCP, AddressErrors) {
  struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
  };
  for (const auto& c : cases) {
    auto fd = listenTCP(c.address);
    // Stops here on an unexpected success, since the next line reads error(), which only a failed
    // result holds.
    ASSERT_FALSE(fd) << c.address;
    EXPECT_EQ(fd.error().message(), c.error);
  }
}

// Asks the socket for the port it is bound to. sockaddr_storage has room for both address
// families, and the port sits in network byte order, hence ntohs.
int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

int portOf(const std::string& callbackURL) {
  auto colon = callbackURL.rfind(':');
  return std::stoi(callbackURL.substr(colon + 1));
}

struct started {
  std::unique_ptr<oauthCallbackServer> server;
  int port = 0;
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5s);
    c.set_read_timeout(5s);
    c.set_url_encode(false);  // send our queries exactly as written
    return c;
  }
};

// Port 0 lets the system choose a free port, so tests do not compete for a fixed one. A failure is
// recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
// caller gets an empty server and has to check it before use.
started startServer(const char* address = "127.0.0.1:0", listenOptions options = {}) {
  auto server = newOAuthCallbackServer(address, kState, "verifier", "challenge", options);
  EXPECT_TRUE(server) << server.error().message();
  if (!server) return {};
  // Read while the result still owns the server, because the return statement moves it out.
  int port = portOf((*server)->callbackURL());
  return {std::move(*server), port};
}

TEST(CallbackServer, DeliversTheCodeAfterTheSuccessPage) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  EXPECT_EQ(s.server->callbackURL(), "http://127.0.0.1:" + std::to_string(s.port) + "/callback");
  EXPECT_NE(s.port, 0);
  // Each plus decodes to a space, so the raw value is " D1 " and the waiter must see the trimmed
  // "D1".
  auto res = s.client().Get("/callback?state=st4te&delivery_code=+D1+");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("授权成功"), std::string::npos);
  // The page has already been received here, so the outcome must be kept until somebody waits for
  // it.
  auto delivery = s.server->waitForDelivery(5s);
  ASSERT_TRUE(delivery) << delivery.error().message();
  EXPECT_EQ(delivery->DeliveryCode, "D1");
}

// The body offers a different code under delivery_code while the query uses code, so the query
// must win even though the parameter names differ.
TEST(CallbackServer, PostBodyIsIgnored) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  auto res =
      s.client().Post("/callback?state=st4te&code=FROM_QUERY",
                      "delivery_code=FROM_BODY&state=st4te", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto delivery = s.server->waitForDelivery(5s);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->DeliveryCode, "FROM_QUERY");
}

TEST(CallbackServer, EveryMethodReachesTheCallbackAndOtherPathsAre404) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  auto client = s.client();
  // The wrong state gives each method a recognisable failure, and four failures in a row also show
  // how many of them reach the waiter.
  const std::string wrong = "/callback?state=other&code=X";
  std::vector<httplib::Result> results;
  results.push_back(client.Put(wrong.c_str(), "", "text/plain"));
  results.push_back(client.Patch(wrong.c_str(), "", "text/plain"));
  results.push_back(client.Delete(wrong.c_str()));
  results.push_back(client.Options(wrong.c_str()));
  for (auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("OAuth state mismatch."), std::string::npos);
  }
  // The path must match exactly: no trailing slash, longer name or prefix. The last two carry a
  // valid state and code, so a loose match would deliver X.
  for (const char* path :
       {"/", "/callback/", "/callbackx?state=st4te&code=X", "/x/callback?state=st4te&code=X"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  // Only the first failed callback was handed over; the 404s handed over nothing.
  auto outcome = s.server->waitForDelivery(0s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "oauth state mismatch");
  // The mismatch was taken by the wait above, so a timeout now means the other three failures were
  // not queued behind it.
  outcome = s.server->waitForDelivery(0s);
  EXPECT_EQ(outcome.error().message(), "oauth callback timeout");
}

// The query has no state, yet the portal's own error is reported and not a state mismatch. Only
// the waiter's text gets the "oauth callback failed: " prefix.
TEST(CallbackServer, PortalErrorReachesBrowserAndWaiter) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  auto res = s.client().Get("/callback?error=access_denied&error_description=User%20denied");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("<p>access_denied: User denied</p>"), std::string::npos);
  auto outcome = s.server->waitForDelivery(5s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "oauth callback failed: access_denied: User denied");
}

TEST(CallbackServer, LaterCallbacksGetTheirOwnPageAndChangeNothing) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  auto client = s.client();
  auto first = client.Get("/callback?state=st4te&code=FIRST");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto delivery = s.server->waitForDelivery(5s);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->DeliveryCode, "FIRST");

  // The wait is over, but the server still judges each query by itself: the right state gets 200
  // and the wrong one 400.
  auto second = client.Get("/callback?state=st4te&code=SECOND");
  auto third = client.Get("/callback?state=bad&code=THIRD");
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(third->status, 400);
  EXPECT_NE(third->body.find("OAuth state mismatch."), std::string::npos);
}

TEST(CallbackServer, TimeoutEndsTheWait) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  // Zero and negative spans must end with the same timeout error as a real one, not block or fail
  // differently.
  for (auto span : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1),
                    std::chrono::nanoseconds(30ms)}) {
    auto begin = Clock::now();
    auto outcome = s.server->waitForDelivery(span);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "oauth callback timeout");
    // Only a lower bound is checked, so a slow machine cannot fail the test. For the negative span
    // it holds trivially.
    EXPECT_GE(Clock::now() - begin, span);
  }
}

// Without IPv6 a wildcard listener is an IPv4 socket on 0.0.0.0; it is announced as loopback all
// the same.
TEST(CallbackServer, WildcardListenersGetLoopbackCallbackURLs) {
  for (bool ipv6 : {true, false}) {
    for (const char* address : {"[::]:0", ":0", "0.0.0.0:0"}) {
      auto s = startServer(address, listenOptions{.ipv6 = ipv6});
      ASSERT_TRUE(s.server) << address << " ipv6=" << ipv6;
      EXPECT_EQ(s.server->callbackURL(), "http://127.0.0.1:" + std::to_string(s.port) + "/callback")
          << address << " ipv6=" << ipv6;
      auto res = s.client().Get("/callback?state=st4te&code=C");
      ASSERT_TRUE(res) << address << " ipv6=" << ipv6;
      EXPECT_EQ(res->status, 200);
    }
  }
}

TEST(CallbackServer, BusyPortAndCloseReleasesIt) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  std::string address = "127.0.0.1:" + std::to_string(s.port);
  // The first server is still listening, so this bind has to fail, and the fixed port brings in
  // the URL and the advice on how to go on.
  auto busy = newOAuthCallbackServer(address, kState, "", "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "oauth callback server unavailable on http://" + address + "/callback: listen tcp " +
                address +
                ": bind: address already in use. Close the local process using this port or "
                "retry with --callback-addr 127.0.0.1:<free-port>");

  EXPECT_TRUE(s.server->Close());
  EXPECT_FALSE(support::acceptsConnections(s.port));
  // Binding the same address again, straight after Close, shows that the listening socket is
  // really gone.
  auto again = listenTCP(address);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(localPort(*again), s.port);
  // listenTCP hands over a bare descriptor, so the caller closes it.
  close(*again);
}

// Sends `request` on a fresh connection, leaving the sending side open as a client that still
// owes a body would, and returns everything the server writes before it ends the connection.
std::string rawExchange(int port, const std::string& request) {
  support::clientSocket client(port);
  if (!client.connected()) return "<connect failed>";
  if (!client.send(request)) return "<send failed>";
  std::string out = client.readToEnd(5s);
  // The marker keeps an answer on a connection left open from passing for a complete one.
  return client.ended() ? out : "<no end within 5s> " + out;
}

// What the waiter has been handed: "code X", the error text, or "" for nothing.
std::string takeOutcome(oauthCallbackServer& server) {
  auto outcome = server.waitForDelivery(0s);
  if (outcome) return "code " + outcome->DeliveryCode;
  // A timeout becomes an empty string, so a table row can state "nothing handed over" as plain
  // text.
  if (outcome.error().message() == "oauth callback timeout") return "";
  return outcome.error().message();
}

// Requests no browser sends, but which must still be answered at once and by the query.
TEST(CallbackServer, RawRequestsReachTheRightAnswer) {
  const std::string q = "?state=st4te&delivery_code=RAW";
  struct {
    const char* name;
    std::string request;  // "PORT" is replaced by the server's port
    int status;
    std::string outcome;
  } cases[] = {
      {"TRACE", "TRACE /callback" + q + " HTTP/1.1\r\nHost: h\r\n\r\n", 200, "code RAW"},
      {"PROPFIND", "PROPFIND /callback" + q + " HTTP/1.1\r\nHost: h\r\n\r\n", 200, "code RAW"},
      {"any token", "FOO /callback?state=other HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       "oauth state mismatch"},
      {"any token, other path", "FOO /other" + q + " HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"PROPFIND, root", "PROPFIND / HTTP/1.1\r\nHost: h\r\n\r\n", 404, ""},
      {"absolute form", "GET http://127.0.0.1:PORT/callback" + q + " HTTP/1.1\r\nHost: h\r\n\r\n",
       200, "code RAW"},
      {"absolute form, other path", "GET http://127.0.0.1:PORT/" + q + " HTTP/1.1\r\n\r\n", 404,
       ""},
      {"POST, body never sent",
       "POST /callback" + q + " HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n", 200,
       "code RAW"},
      {"POST, chunked body never sent",
       "POST /callback" + q + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 200, "code RAW"},
      {"POST without length", "POST /callback" + q + " HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       "code RAW"},
      {"POST, body ignored",
       "POST /callback" + q + " HTTP/1.1\r\nContent-Length: 24\r\n\r\ndelivery_code=FROM_BODY", 200,
       "code RAW"},
      {"not HTTP", "GARBAGE\r\n\r\n", 400, ""},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", 400, ""},
  };
  for (auto& c : cases) {
    // A fresh server for each row, so that an outcome cannot come from an earlier request.
    auto s = startServer();
    ASSERT_TRUE(s.server);
    // The port is known only now. Digits never contain "PORT", so the loop ends once every
    // placeholder is replaced, and "POST" does not match it.
    for (auto at = c.request.find("PORT"); at != std::string::npos; at = c.request.find("PORT")) {
      c.request.replace(at, 4, std::to_string(s.port));
    }
    std::string response = rawExchange(s.port, c.request);
    EXPECT_EQ(support::responseStatus(response), c.status)
        << c.name << ": " << response.substr(0, 200);
    EXPECT_EQ(takeOutcome(*s.server), c.outcome) << c.name;
  }
}

// Compares the whole response, header order included. The request asks for keep-alive and lists
// gzip first, yet the answer must say close and use brotli.
TEST(CallbackServer, BrowserRequestGetsTheCompressedPage) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  std::string response = rawExchange(
      s.port,
      "GET /callback?state=st4te&code=B HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
      "Accept: text/html\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n");
  // The expected body comes from the same page and encoder, so the length and bytes follow any
  // change to the page.
  std::string page = *encodeContent(contentCoding::brotli, writeOAuthCallbackPage().body);
  EXPECT_EQ(response,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: br\r\n"
            "Content-Length: " +
                std::to_string(page.size()) + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                page);
  EXPECT_EQ(takeOutcome(*s.server), "code B");
}

// Browsers open connections ahead of need and may leave them idle; a client may also stall
// half-way through a request. Neither may keep the real callback from being served, and Close
// must not wait on idle ones.
TEST(CallbackServer, IdleAndStalledConnectionsDoNotBlockTheCallback) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  // Holding the sockets in a vector keeps all ten connections open until the test ends.
  std::vector<support::clientSocket> idle;
  for (int i = 0; i < 10; ++i) {
    idle.emplace_back(s.port);
    ASSERT_TRUE(idle.back().connected());
  }
  support::clientSocket stalled(s.port);
  ASSERT_TRUE(stalled.connected());
  // The blank line that ends the headers is left out, so this request never completes and STALLED
  // must not be delivered.
  ASSERT_TRUE(
      stalled.send("GET /callback?state=st4te&code=STALLED HTTP/1.1\r\nHost: 127.0.0.1\r\n"));

  auto res = s.client().Get("/callback?state=st4te&code=REAL");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto delivery = s.server->waitForDelivery(5s);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->DeliveryCode, "REAL");

  auto begin = Clock::now();
  auto closed = s.server->Close();
  auto took = Clock::now() - begin;
  // The stalled request had its grace period and was then cut off.
  ASSERT_FALSE(closed);
  // Well above the 2 seconds that requests in progress are given, to leave room for a loaded
  // machine.
  EXPECT_LT(took, 10s);
  for (auto& client : idle) {
    // An idle connection is ended without a single byte, not even an error response.
    EXPECT_EQ(client.readToEnd(1s), "");
    EXPECT_TRUE(client.ended());
  }
  stalled.readToEnd(1s);
  EXPECT_TRUE(stalled.ended());
}

TEST(CallbackServer, CloseWithoutConnectionsIsQuickAndClean) {
  auto s = startServer();
  ASSERT_TRUE(s.server);
  support::clientSocket idle(s.port);
  ASSERT_TRUE(idle.connected());
  auto begin = Clock::now();
  EXPECT_TRUE(s.server->Close());
  // The limit lies below the 2-second grace period, so the test fails if Close waits that period
  // out for a connection that has sent no request.
  EXPECT_LT(Clock::now() - begin, 1500ms);
  idle.readToEnd(1s);
  EXPECT_TRUE(idle.ended());
  EXPECT_TRUE(s.server->Close());  // a second call changes nothing
}

}  // namespace
}  // namespace nimbrel::auth
