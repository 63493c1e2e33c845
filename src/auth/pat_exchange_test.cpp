/*
 * Runs the token search on literal JSON and the whole exchange against a portal on the loopback
 * address. Each exchange test first scripts a reply, then calls exchangePATDelivery, then compares
 * the result or the request the portal recorded. The last test needs no portal, since its calls
 * fail on their input or on a refused connection.
 */
#include "auth/pat_exchange.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json_reader.h"
#include "httplib.h"
#include "support/http_server.h"
#include "support/loopback.h"

namespace nimbrel::auth {
namespace {

// A portal stand-in on 127.0.0.1 that answers every exchange with a scripted reply and keeps
// the last request it saw.
class fakePortal {
 public:
  fakePortal() {
    // Any path is accepted, so a wrongly built URL shows up in the recorded path instead of as a
    // 404.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      lastPath_ = req.path;
      // The target still has the query string, which the path lacks.
      lastTarget_ = req.target;
      lastBody_ = req.body;
      lastHeaders_ = req.headers;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Started only after the handler is registered, so no request can arrive without one.
    server_.start();
  }
  // Stays in force for later requests until it is called again. The body is replaced together with
  // the status under one lock, so a request cannot see half of the change.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string base(const std::string& path = "") const { return server_.url(path); }
  // The accessors return copies made under the lock, so a test can go on using them while the
  // server handles another request.
  std::string lastPath() {
    std::lock_guard lock(mu_);
    return lastPath_;
  }
  std::string lastTarget() {
    std::lock_guard lock(mu_);
    return lastTarget_;
  }
  std::string lastBody() {
    std::lock_guard lock(mu_);
    return lastBody_;
  }
  httplib::Headers lastHeaders() {
    std::lock_guard lock(mu_);
    return lastHeaders_;
  }

 private:
  // Guards the scripted reply and the recorded request, which the server's handler and the test's
  // own thread both use.
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string lastPath_, lastTarget_, lastBody_;
  httplib::Headers lastHeaders_;
  support::HTTPServer server_;  // last: stopped before the members its handler uses
};

// Each row isolates one rule of the search. With "bearer_token" written before "patToken" the
// result is still "P", because the code's key order decides. A token nested two levels down under
// "data" wins over one directly under "result".
TEST(ExtractPATToken, SearchOrder) {
  struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"token":"T"})", "T"},
      {R"({"token":"  T  "})", "  T  "},  // returned as found; the caller trims
      {R"({"token":" ","data":{"token":"D"}})", "D"},
      {R"({"token":42,"access_token":"A"})", "A"},
      {R"({"bearer_token":"B","patToken":"P"})", "P"},
      {R"({"data":null,"result":{"token":"R"}})", "R"},
      {R"({"data":{"result":{"patToken":"deep"}}})", "deep"},
      {R"({"pat_token":"outer","data":{"token":"inner"}})", "outer"},
      {R"({"data":{"x":1},"result":{"token":"R"}})", "R"},
      {R"({"data":{"data":{"token":"DD"}},"result":{"token":"R"}})", "DD"},
      // Arrays are never searched.
      {R"([{"token":"T"}])", ""},
      {R"({"data":[{"token":"T"}]})", ""},
      {R"({"token":{"token":"T"}})", ""},
      {R"("T")", ""},
  };
  for (const auto& c : cases) {
    auto value = base::parseJSON(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(extractPATToken(*value), c.want) << c.json;
  }
}

// Statuses are tested from both sides: 201 is a success, and a 400 fails even though its body
// holds a usable token.
TEST(ExchangePATDelivery, ReplyDecidesTokenOrError) {
  fakePortal portal;
  struct {
    int status;
    const char* body;
    const char* want;  // the token, or the error
    // Needed besides the text, because a token and an error message are both plain strings in the
    // column above.
    bool ok;
  } cases[] = {
      {201, R"({"token":"pat_1"})", "pat_1", true},
      {200, R"({"data":{"token":"  pat_2 "}})", "pat_2", true},
      {200, R"({"token":" ","data":{"token":"pat_3"}})", "pat_3", true},
      {200, R"({"token":7,"access_token":"pat_4"})", "pat_4", true},
      {200, R"({"data":null,"result":{"token":"pat_5"}})", "pat_5", true},
      // Only the first value counts; what follows it is not read.
      {200, R"({"token":"pat_6"} trailing text)", "pat_6", true},
      {400, R"({"token":"pat_x"})", "exchange PAT delivery failed with status 400", false},
      {401, "", "exchange PAT delivery failed with status 401", false},
      {500, "oops", "exchange PAT delivery failed with status 500", false},
      {200, R"([{"token":"pat_x"}])", "delivery exchange response missing token", false},
      {200, R"({"data":[{"token":"pat_x"}]})", "delivery exchange response missing token", false},
      {200, R"({"token":"  "})", "delivery exchange response missing token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Must come before the exchange, which is answered with whatever is scripted at that moment.
    portal.reply(c.status, c.body);
    auto token = exchangePATDelivery(portal.base(), "code", "verifier");
    // A mismatch prints the token or the message that came instead, and ends the test.
    ASSERT_EQ(token.has_value(), c.ok) << (token ? *token : token.error().message());
    EXPECT_EQ(token ? *token : token.error().message(), c.want);
  }
}

TEST(ExchangePATDelivery, UndecodableBodyIsADecodeError) {
  fakePortal portal;
  // No body, a document that breaks off and plain text: each arrives with status 200, so the
  // failure must come from decoding.
  for (const char* body : {"", "{\"token\":", "not json"}) {
    portal.reply(200, body);
    auto token = exchangePATDelivery(portal.base(), "code", "verifier");
    ASSERT_FALSE(token) << body;
    // Only the prefix is compared; the rest is the JSON parser's own wording.
    EXPECT_TRUE(token.error().message().starts_with("decode delivery exchange response: "))
        << token.error().message();
  }
}

TEST(ExchangePATDelivery, RequestBytesAndHeaders) {
  fakePortal portal;
  portal.reply(200, R"({"token":"pat"})");
  // The verifier goes as passed, the code trimmed; nothing else, no white space.
  ASSERT_TRUE(exchangePATDelivery(portal.base("/auth/"), "  DC  ", " v\"<"));
  EXPECT_EQ(portal.lastPath(), "/auth/v1/pats/exchange");
  EXPECT_EQ(portal.lastBody(), R"({"code_verifier":" v\"\u003c","delivery_code":"DC"})");
  auto headers = portal.lastHeaders();
  auto header = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Content-Length"), std::to_string(portal.lastBody().size()));
  // The code and the verifier in the body are all that identifies the caller, so no credentials
  // may go into a header.
  EXPECT_EQ(header("Authorization"), "<none>");
  for (const auto& [name, value] : headers) {
    EXPECT_FALSE(name.starts_with("X-")) << name;
  }

  // Trailing slashes, a bare base and a base query.
  struct {
    std::string base;
    const char* target;
  } targets[] = {
      {portal.base(), "/v1/pats/exchange"},
      {portal.base("///"), "/v1/pats/exchange"},
      {portal.base("/auth"), "/auth/v1/pats/exchange"},
      {portal.base("/a/../b/?x=1"), "/b/v1/pats/exchange?x=1"},
  };
  for (const auto& t : targets) {
    ASSERT_TRUE(exchangePATDelivery(t.base, "DC", "v")) << t.base;
    // Compares the raw target and not the path, so that the query in the last row is checked too.
    EXPECT_EQ(portal.lastTarget(), t.target) << t.base;
  }
}

// The table rows fail before anything is sent, so their address needs no listener. The blank code
// and the blank verifier are each paired with a valid partner, and the bad escape "%zz" is caught
// when the URL is parsed.
TEST(ExchangePATDelivery, InputAndTransportErrors) {
  struct {
    std::string base, code, verifier;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:1", " ", "v", "delivery code is required"},
      {"http://127.0.0.1:1", "c", " \t", "code verifier is required"},
      {"http://127.0.0.1:1/%zz", "c", "v",
       "parse \"http://127.0.0.1:1/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto token = exchangePATDelivery(c.base, c.code, c.verifier);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.want);
  }
  // The transport failure names the URL, and nothing of the secret.
  support::refusingPort port;
  // The slash added to the origin must not double: the message is expected to show a single one
  // before "v1".
  auto refused = exchangePATDelivery(port.origin() + "/", "c", "secret-verifier");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("exchange PAT delivery: Post \"" +
                                                    port.origin() + "/v1/pats/exchange\": "))
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("secret-verifier"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::auth
