/*
 * Tests postHTTP and sendHTTP over loopback against servers run by the tests themselves.
 * HTTPServer routes by path and serves the redirect tests, often with a Recorder that keeps what
 * its handlers saw; RawServer answers with a prepared reply and lets a test inspect the request it
 * received. Where the cause of a failure is this client's own text, the whole message is compared,
 * so changing the wording in sendHTTP breaks these tests.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/environment.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/scripted_server.h"

namespace nimbrel::http {
namespace {

using namespace std::chrono_literals;
using support::HTTPServer;
using support::rawReply;
using support::RawRequest;
using support::RawServer;
using support::refusingPort;
using support::ScopedEnv;

// Authorization is the header that redirects may drop; the second header has no such rule and
// shows that the others still travel.
HTTPRequest jsonRequest(std::string url, std::string body = R"({"id":1})") {
  return HTTPRequest{std::move(url),
                     {{"Authorization", "Bearer tok"}, {"X-Quib-Caller-Client", "divadadevod"}},
                     std::move(body)};
}

// Ample for loopback, yet short enough that a stuck exchange fails the test instead of hanging it.
// The body cap stays at its default.
const HTTPClient kQuick{5s};

// What an httplib server saw, request by request.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;  // "" when absent
  std::string callerClient;
};

// Handlers run on the server's threads while the test reads, hence the lock; all() returns a copy
// that can be examined without it.
class Recorder {
 public:
  void add(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                     req.get_header_value("X-Quib-Caller-Client")});
  }
  std::vector<Seen> all() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class PostHTTPTest : public ::testing::Test {
 protected:
  // sendHTTP reads proxy and certificate variables from the environment on each call, so settings
  // on the developer's machine could otherwise redirect or break these exchanges.
  void SetUp() override { env.clearNetworkVariables(); }
  ScopedEnv env;
};

TEST_F(PostHTTPTest, LargeBodyGoesWithContentLengthAndWithoutExpect) {
  // libcurl asks "Expect: 100-continue" for bodies this size unless told not to.
  std::string body(2 << 20, 'x');
  RawServer server([](const RawRequest&) { return rawReply(200, "{}"); });
  auto response = postHTTP(kQuick, jsonRequest(server.url("/x"), body));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine(), "POST /x HTTP/1.1");
  // The length comes from CURLOPT_POSTFIELDSIZE_LARGE. With it known, the body is not sent
  // chunked, which the Transfer-Encoding check confirms.
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
  // Guards the bare "Expect:" entry that buildHeaders appends.
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[0].header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(requests[0].body, body);
}

TEST_F(PostHTTPTest, URLWithoutHTTPSchemeFailsBeforeSending) {
  RawServer server([](const RawRequest&) { return rawReply(200, "{}"); });
  std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  struct {
    std::string url;
    std::string error;
  } cases[] = {
      // Never guessed as http.
      {hostPort + "/x", "Post \"" + hostPort + "/x\": unsupported protocol scheme \"\""},
      {"localhost:" + std::to_string(server.port()) + "/x",
       "Post \"localhost:" + std::to_string(server.port()) +
           "/x\": unsupported protocol scheme \"localhost\""},
      {"ftp://" + hostPort + "/x",
       "Post \"ftp://" + hostPort + "/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Post \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) {
    auto response = postHTTP(kQuick, jsonRequest(c.url));
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().message(), c.error);
  }
  // A server is listening on the port named in the first three rows, so an empty list shows that
  // the URL was refused before any request, not that connecting failed.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostHTTPTest, TransportFailureNamesMethodAndURL) {
  refusingPort closed;
  std::string url = closed.url("/x");
  auto response = postHTTP(kQuick, jsonRequest(url));
  ASSERT_FALSE(response);
  std::string prefix = "Post \"" + url + "\": ";
  // The cause is libcurl's own wording and may differ between its versions, so only the prefix is
  // fixed, and the next check asks that some text follows it.
  EXPECT_EQ(response.error().message().substr(0, prefix.size()), prefix);
  EXPECT_GT(response.error().message().size(), prefix.size());
}

TEST_F(PostHTTPTest, HeaderValueWithLineBreakIsRefusedWithoutShowingIt) {
  RawServer server([](const RawRequest&) { return rawReply(200, "{}"); });
  // Sent as it stands, the line break would turn the rest of the value into a separate X-Evil
  // header.
  HTTPRequest request{server.url("/x"), {{"Authorization", "Bearer se\r\nX-Evil: 1"}}, "{}"};
  auto response = postHTTP(kQuick, request);
  ASSERT_FALSE(response);
  // The full comparison also proves that no part of the value leaks into the message.
  EXPECT_EQ(response.error().message(),
            "Post \"" + server.url("/x") + "\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostHTTPTest, SilentServerHitsTheTimeLimit) {
  // Returning nullopt leaves the request without a reply, so the status is still 0 at the timeout
  // and the message says "awaiting reply headers".
  RawServer server([](const RawRequest&) { return std::nullopt; });
  auto response = postHTTP(HTTPClient{200ms}, jsonRequest(server.url("/slow")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Post \"" + server.url("/slow") +
                "\": time limit of 200ms exceeded while awaiting reply headers");
}

TEST_F(PostHTTPTest, TimeLimitCoversTheWholeRedirectChain) {
  // Each hop alone fits in the limit; ten of them do not.
  HTTPServer server;
  server->Post("/loop", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(100ms);
    res.status = 307;
    res.set_header("Location", "/loop");
  });
  server.start();
  // With 100 ms per hop the limit runs out around the fourth request, well before the cap of ten
  // requests could end the loop.
  auto response = postHTTP(HTTPClient{350ms}, jsonRequest(server.url("/loop")));
  ASSERT_FALSE(response);
  // Only part of the message is compared: the limit may run out during a transfer, which adds
  // "while ...", or between two hops, which does not.
  EXPECT_NE(response.error().message().find("time limit of 350ms exceeded"), std::string::npos)
      << response.error().message();
}

TEST_F(PostHTTPTest, RedirectKeepsOrDropsPostByStatus) {
  Recorder recorder;
  HTTPServer server;
  // The number in the path is the status to answer with, so one route covers all the cases.
  server->Post(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/echo");
  });
  // Registered for both methods, so the recorded method shows what the client chose after the
  // redirect.
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    recorder.add(req);
    res.set_content("{}", "application/json");
  };
  server->Post("/echo", echo);
  server->Get("/echo", echo);
  server.start();

  struct {
    int status;
    std::string method;
    std::string body;
  } cases[] = {
      {301, "GET", ""},
      {302, "GET", ""},
      {303, "GET", ""},
      {307, "POST", "{\"id\":1}"},
      {308, "POST", "{\"id\":1}"},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all rows; comparing with the earlier count shows that exactly one
    // request reached /echo for this status.
    auto before = recorder.all().size();
    auto response =
        postHTTP(kQuick, jsonRequest(server.url("/redirect/" + std::to_string(c.status))));
    ASSERT_TRUE(response) << c.status << ": " << response.error().message();
    EXPECT_EQ(response->status, 200);
    auto seen = recorder.all();
    ASSERT_EQ(seen.size(), before + 1) << c.status;
    EXPECT_EQ(seen.back().method, c.method) << c.status;
    EXPECT_EQ(seen.back().body, c.body) << c.status;
  }
}

TEST_F(PostHTTPTest, RedirectWithoutLocationIsTheFinalReply) {
  // 302 is a status the client follows, but with no Location there is nowhere to go, so status and
  // body are returned as they are and not as an error.
  RawServer server([](const RawRequest&) { return rawReply(302, R"({"result":1})"); });
  auto response = postHTTP(kQuick, jsonRequest(server.url("/x")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, R"({"result":1})");
}

TEST_F(PostHTTPTest, AuthorizationFollowsOnlyToTheSameHostAndPort) {
  Recorder recorder;
  HTTPServer other;
  HTTPServer origin;
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    recorder.add(req);
    res.set_content("{}", "application/json");
  };
  other->Post("/echo", echo);
  // Redirects within the second server. Judged alone, that hop stays on one host and port, so the
  // last row passes only if the earlier loss of Authorization is remembered.
  other->Post("/again", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.url("/echo"));
  });
  other.start();
  origin->Post("/echo", echo);
  // 307 keeps the method, so POST routes are enough here. The target travels in the query, which
  // lets one route serve every row.
  origin->Post("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", req.get_param_value("url"));
  });
  origin.start();

  std::string localhostEcho = "http://localhost:" + std::to_string(origin.port()) + "/echo";
  struct {
    std::string target;
    std::string authorization;
  } cases[] = {
      {origin.url("/echo"), "Bearer tok"},
      {other.url("/echo"), ""},   // another port
      {localhostEcho, ""},        // another host name, though the same machine
      {other.url("/again"), ""},  // once dropped, it stays dropped on the new host
  };
  for (const auto& c : cases) {
    auto response = postHTTP(kQuick, jsonRequest(origin.url("/to?url=" + c.target)));
    ASSERT_TRUE(response) << c.target << ": " << response.error().message();
    auto seen = recorder.all();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().authorization, c.authorization) << c.target;
    // The other header must arrive in every row, which shows that a missing Authorization was
    // dropped on purpose and not lost with the whole header list.
    EXPECT_EQ(seen.back().callerClient, "divadadevod") << c.target;
  }
}

TEST_F(PostHTTPTest, RequestsThatKeepTheirSecretsHomeTakeNoRedirect) {
  Recorder recorder;
  HTTPServer other;
  other->Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    recorder.add(req);
    res.set_content("{}", "application/json");
  });
  other.start();
  HTTPServer origin;
  origin->Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.url("/echo"));
    res.set_content("moved", "text/plain");
  });
  origin.start();

  // Both paths are needed because streamBody decides for itself whether a redirect's body is
  // dropped; if it ignored followRedirects, the reader would never see "moved".
  for (bool streamed : {false, true}) {
    HTTPRequest request = jsonRequest(origin.url("/token"));
    request.followRedirects = false;
    std::string piecewise;
    auto reader = [&](const HTTPResponse&, std::string_view piece) {
      piecewise.append(piece);
      return true;
    };
    auto response = streamed ? sendHTTP(kQuick, request, reader) : postHTTP(kQuick, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 307);
    // With a reader response->body stays empty, so the text is taken from what the reader
    // collected.
    EXPECT_EQ(streamed ? piecewise : response->body, "moved");
  }
  // Checked after both passes: the 307 came back to the caller and the request body never reached
  // the second server.
  EXPECT_TRUE(recorder.all().empty());
}

TEST_F(PostHTTPTest, SameOriginAuthorizationStaysOnTheOrigin) {
  Recorder recorder;
  HTTPServer server;
  server->Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    recorder.add(req);
    res.set_content("{}", "application/json");
  });
  server->Post("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", req.get_param_value("url"));
  });
  server.start();
  // curl resolves every *.localhost name to loopback: a subdomain of the origin's host.
  std::string port = std::to_string(server.port());
  // Scheme and port are equal in both rows and only the host differs, so a comparison that
  // accepted subdomains would fail the second row.
  struct {
    std::string target;
    std::string authorization;
  } cases[] = {
      {"http://localhost:" + port + "/echo", "Bearer tok"},
      {"http://sub.localhost:" + port + "/echo", ""},
  };
  for (const auto& c : cases) {
    HTTPRequest request = jsonRequest("http://localhost:" + port + "/to?url=" + c.target);
    request.sameOriginAuthorization = true;
    auto response = postHTTP(kQuick, request);
    ASSERT_TRUE(response) << c.target << ": " << response.error().message();
    ASSERT_FALSE(recorder.all().empty());
    EXPECT_EQ(recorder.all().back().authorization, c.authorization) << c.target;
  }
}

TEST_F(PostHTTPTest, TenthRedirectReplyFails) {
  // Incremented on the server's threads and read by the test, hence atomic.
  std::atomic<int> requests = 0;
  HTTPServer server;
  // /hop/N redirects to /hop/N+1 until N reaches the number after "until".
  server->Post(R"(/until/(\d+)/hop/(\d+))", [&](const httplib::Request& req,
                                                httplib::Response& res) {
    ++requests;
    int until = std::stoi(req.matches[1]);
    int n = std::stoi(req.matches[2]);
    if (n >= until) {
      res.set_content("{}", "application/json");
      return;
    }
    res.status = 308;
    res.set_header("Location", "/until/" + std::to_string(until) + "/hop/" + std::to_string(n + 1));
  });
  server.start();

  // Hops 0 to 8 redirect and hop 9 answers: nine redirects and ten requests, the most that is
  // allowed.
  auto nine = postHTTP(kQuick, jsonRequest(server.url("/until/9/hop/0")));
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(requests, 10);

  requests = 0;
  // Here hops 0 to 9 all redirect. The tenth reply points to hop 10, which is named in the error
  // but never requested, so the count is again 10.
  auto ten = postHTTP(kQuick, jsonRequest(server.url("/until/10/hop/0")));
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message(),
            "Post \"" + server.url("/until/10/hop/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(requests, 10);
}

TEST_F(PostHTTPTest, DecodedBodyIsLimited) {
  // The explicit lengths matter: the data contains NUL bytes, at which a std::string built from
  // the bare literal would end.
  const std::string gzipUnzipped(  // {"result":"unzipped"}
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x4a\x2d\x2e\xcd\x29\x51\xb2\x52\x2a"
      "\xcd\xab\xca\x2c\x28\x48\x4d\x51\xaa\x05\x00\xa6\x73\x26\xe2\x15\x00\x00\x00",
      41);
  const std::string gzipBomb(  // 4096 times "a" in 40 bytes
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x01\x0d\x00\x00\x00\xc2\xa0\xac\xef\x5f"
      "\xc2\x1e\x0e\x28\x00\x00\x00\xe0\xdd\x00\x73\xdc\x99\x9c\x00\x10\x00\x00",
      40);
  const std::string gzip = "Content-Encoding: gzip\r\n";
  // The first two rows fix the boundary: 1024 bytes are accepted, 1025 are not. In the last row
  // the compressed data is far below the limit, so it fails only if the cap counts decoded bytes.
  struct {
    const char* name;
    std::string reply;
    std::optional<std::string> body;  // nullopt: the limit is hit
  } cases[] = {
      {"at the limit", rawReply(200, std::string(1024, 'a')), std::string(1024, 'a')},
      {"one byte over", rawReply(200, std::string(1025, 'a')), std::nullopt},
      {"decoded", rawReply(200, gzipUnzipped, gzip), R"({"result":"unzipped"})"},
      {"small when compressed, over when decoded", rawReply(200, gzipBomb, gzip), std::nullopt},
  };
  for (const auto& c : cases) {
    RawServer server([&](const RawRequest&) { return c.reply; });
    // The second value is maxBodyBytes. 1024 is not a whole number of MiB, so the error below
    // gives it in bytes.
    auto response = postHTTP(HTTPClient{5s, 1024}, jsonRequest(server.url("/big")));
    if (c.body) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().message();
      EXPECT_EQ(response->body, *c.body) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().message(),
                "Post \"" + server.url("/big") + "\": reply body exceeds the limit of 1024 bytes")
          << c.name;
    }
  }
}

TEST_F(PostHTTPTest, DefaultLimitAdmitsLargeReplies) {
  // 32 MiB is also above the 8 MiB from which preferHugePages acts, so this covers a reserved
  // buffer with that advice when the reply announces its length.
  std::string body(32 << 20, 'b');
  RawServer server([&](const RawRequest&) { return rawReply(200, body); });
  auto response = postHTTP(defaultHTTPClient(), jsonRequest(server.url("/big")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body.size(), body.size());
  EXPECT_EQ(response->body, body);
}

}  // namespace
}  // namespace nimbrel::http

namespace nimbrel::http {
namespace {

// A body reader sees the final reply's pieces with its headers, may stop early, and the cap
// still holds over everything it is handed.
TEST_F(PostHTTPTest, BodyReader) {
  struct {
    const char* name;
    std::size_t stopAfter;  // bytes after which the reader asks to stop; 0: never
    std::string body;
    std::optional<std::string> want;  // what the reader got; nullopt: the cap is hit
  } cases[] = {
      {"whole body", 0, std::string(1000, 'a'), std::string(1000, 'a')},
      {"stops early without an error", 1, std::string(1400, 'b'), "b"},
      {"cap over the streamed body", 0, std::string(2000, 'c'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const RawRequest&) {
      // The status is 201 so that a head left at a default would be noticed, and the spaces around
      // s-1 check that header values are trimmed.
      return rawReply(201, c.body, "Content-Type: text/event-stream\r\nMcp-Session-Id:  s-1 \r\n");
    });
    std::string got;
    std::string sessionID;
    // The cap of 1500 lies between the bodies of the last two rows: 1400 bytes would fit, so that
    // row ends only through the reader, while 2000 cannot.
    auto response = sendHTTP(HTTPClient{5s, 1500}, jsonRequest(server.url("/s")),
                             [&](const HTTPResponse& head, std::string_view piece) {
                               EXPECT_EQ(head.status, 201);
                               // Looked up in lower case although sent as Mcp-Session-Id, which
                               // checks that names are compared without case.
                               if (const std::string* id = head.header("mcp-session-id"))
                                 sessionID = *id;
                               // A body may come in any number of pieces, so they are appended.
                               // The stopping row takes one byte of the first piece and returns
                               // false; a further call would make the result longer than "b".
                               got.append(c.stopAfter != 0 ? piece.substr(0, c.stopAfter) : piece);
                               return c.stopAfter == 0;
                             });
    if (!c.want) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message(),
                "Post \"" + server.url("/s") + "\": reply body exceeds the limit of 1500 bytes");
      // What the reader got before the cap was hit depends on how the body was split, so it is not
      // compared.
      continue;
    }
    // For the stopping row libcurl reports a failed write; success here shows that sendHTTP looks
    // at the sink's stopped flag first.
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(got, *c.want);
    EXPECT_EQ(sessionID, "s-1");
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "");
    ASSERT_NE(response->header("Content-Type"), nullptr);
    EXPECT_EQ(*response->header("Content-Type"), "text/event-stream");
  }
}

TEST_F(PostHTTPTest, DeleteSendsNoBody) {
  // 405 is to come back as an ordinary reply: an HTTP error status is not a failed result.
  RawServer server([](const RawRequest&) { return rawReply(405, ""); });
  HTTPRequest request = jsonRequest(server.url("/mcp"), "");
  request.method = "DELETE";
  auto response = sendHTTP(kQuick, request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 405);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // DELETE is set as a custom request word on top of a GET, so the request line shows that the
  // word was replaced.
  EXPECT_EQ(requests[0].requestLine(), "DELETE /mcp HTTP/1.1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].body, "");

  refusingPort closed;
  // The same request is now sent to a port that refuses connections, to see that the message
  // begins with "Delete", the word derived from the method, and not with "Post".
  request.url = closed.url("/mcp");
  auto failed = sendHTTP(kQuick, request);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Delete \"" + request.url + "\": "))
      << failed.error().message();
}

}  // namespace
}  // namespace nimbrel::http
