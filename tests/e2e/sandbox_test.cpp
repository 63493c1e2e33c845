// The stand-in gateway and portal that the other end-to-end tests rely on.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "base/json_reader.h"
#include "harness.h"
#include "httplib.h"

namespace nimbrel::e2e {
namespace {

std::string originOf(const std::string& url) {
  auto hostStart = url.find("://") + 3;
  return url.substr(0, url.find('/', hostStart));
}

// Needs a URL with a path: without a slash after the host, find gives npos and substr throws
// std::out_of_range. The result keeps the leading slash.
std::string pathOf(const std::string& url) {
  return url.substr(url.find('/', url.find("://") + 3));
}

// The S256 code challenge of PKCE: the SHA-256 of the verifier in base64url without padding. The
// 32 digest bytes encode to 44 characters ending in one '=', so the result has 43.
std::string challengeFor(const std::string& verifier) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes a NUL after the 44 characters, so the buffer needs at least 45 bytes.
  // The resize to the returned count then cuts the NUL off.
  std::string b64(48, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, length);
  b64.resize(static_cast<std::size_t>(n));
  // The URL-safe alphabet replaces these two characters, so callers can put the challenge into a
  // query string without percent-encoding it.
  for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// The key goes into the pattern unescaped, so it must hold no regex metacharacters. The leading
// [?&] keeps "state" from matching the end of a longer name. The value is returned as it stands in
// the URL, still percent-encoded, and a missing key gives "" just as an empty value does.
std::string queryValue(const std::string& url, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&#]*)"))) return "";
  return m[1];
}

// A parse failure is recorded and yields a default value, so the calling test goes on to its own
// checks instead of dereferencing an empty result.
base::JSONValue parse(const std::string& text) {
  auto v = base::parseJSON(text, {.keepNumberText = true});
  EXPECT_TRUE(v) << text;
  return v ? *v : base::JSONValue();
}

// Talks to one Sandbox through a single HTTP client. Requests for the portal go to the gateway's
// origin too, because only the path of the portal's URL is kept; the two must therefore share host
// and port.
class SandboxClient {
 public:
  explicit SandboxClient(const Sandbox& sandbox)
      : client_(originOf(sandbox.gatewayURL())),
        gatewayPath_(pathOf(sandbox.gatewayURL())),
        oauthPath_(pathOf(sandbox.oauthBaseURL())) {}

  // An empty token sends no Authorization header at all, which is how a test makes an anonymous
  // request.
  httplib::Result rpc(const std::string& body, const std::string& token) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client_.Post(gatewayPath_.c_str(), headers, body, "application/json");
  }
  // Splices `arguments` in as raw JSON text, so number spellings such as 1.50 reach the gateway
  // unchanged. The tool name is put between quotes without escaping.
  httplib::Result call(const std::string& tool, const std::string& arguments,
                       const std::string& token) {
    return rpc(R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" +
                   arguments + R"(,"name":")" + tool + R"("}})",
               token);
  }
  httplib::Result get(const std::string& path) { return client_.Get(path.c_str()); }
  httplib::Result portal(const std::string& pathAndQuery) {
    return client_.Get((oauthPath_ + pathAndQuery).c_str());
  }
  // Both values are inserted unescaped, so they must hold no quotes or backslashes.
  httplib::Result exchange(const std::string& verifier, const std::string& code) {
    return client_.Post(
        (oauthPath_ + "/v1/pats/exchange").c_str(),
        R"({"code_verifier":")" + verifier + R"(","delivery_code":")" + code + R"("})",
        "application/json");
  }

  // Runs the portal page and Approve; the delivery code from the redirect.
  std::string approve(const std::string& verifier, const std::string& state = "st") {
    auto page = portal(
        "/pats?callback_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&client_id=c1"
        "&code_challenge=" +
        challengeFor(verifier) + "&code_challenge_method=S256&state=" + state);
    std::smatch m;
    // The backslash in the pattern separates the group's closing parenthesis from the quote, since
    // the two together would end the raw string early; the regex reads it as a plain quote. A
    // failed step records a failure and returns "", so callers that need a real code have to check
    // for it.
    if (!page || page->status != 200 ||
        !std::regex_search(page->body, m, std::regex(R"(name="request" value="([^"]+)\")"))) {
      ADD_FAILURE() << "no approval page";
      return "";
    }
    // The client does not follow redirects unless told to, so the 302 itself is seen here and
    // nothing has to listen on port 9.
    auto redirect = portal("/pats/approve?request=" + m[1].str());
    if (!redirect || redirect->status != 302) {
      ADD_FAILURE() << "approve did not redirect";
      return "";
    }
    std::string location = redirect->get_header_value("Location");
    EXPECT_TRUE(location.starts_with("http://127.0.0.1:9/callback?")) << location;
    EXPECT_EQ(queryValue(location, "state"), state);
    return queryValue(location, "delivery_code");
  }

 private:
  httplib::Client client_;
  std::string gatewayPath_;
  std::string oauthPath_;
};

TEST(SandboxGateway, ListsToolsOnlyForKnownTokens) {
  Sandbox sandbox({"--token", "tok-1", "--token", "tok-2"});
  SandboxClient client(sandbox);
  const std::string list = R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})";

  // Uses the second token, which a gateway that kept only the first --token would refuse.
  auto ok = client.rpc(list, "tok-2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto reply = parse(ok->body);
  const auto* result = reply.find("result");
  ASSERT_TRUE(result && result->find("tools")) << ok->body;
  std::vector<std::string> names;
  for (const auto& tool : result->find("tools")->asArray()) {
    names.push_back(*tool.findString("name"));
  }
  // Comparing whole vectors also checks the order of the built-in tools and that there are no
  // others.
  EXPECT_EQ(names,
            (std::vector<std::string>{"echo", "sum", "search_notes", "two_texts", "fail", "blob"}));

  // The near misses rule out loose matching: "TOK-1" a comparison that ignores case, "tok-1x" one
  // by prefix.
  for (const std::string token : {"", "tok-3", "TOK-1", "tok-1x"}) {
    auto denied = client.rpc(list, token);
    ASSERT_TRUE(denied);
    ASSERT_EQ(denied->status, 401) << token;
    auto body = parse(denied->body);
    EXPECT_TRUE(body.find("error") && body.find("error")->isObject()) << denied->body;
  }
}

TEST(SandboxGateway, AnswersCallsAndErrors) {
  Sandbox sandbox({"--token", "t"});
  SandboxClient client(sandbox);
  // Each expectation is looked for in the raw body, not in a parsed document, so key order counts
  // as well: "n" is sent after "ratio" but comes back before it.
  struct Case {
    std::string tool, arguments, expectedInBody;
  } cases[] = {
      // numbers come back exactly as typed
      {"echo", R"({"message":"hi","ratio":1.50,"n":1e2})",
       R"("structuredContent":{"message":"hi","n":1e2,"ratio":1.50})"},
      {"sum", R"({"a":1.50,"b":2})", R"("text":"3.5")"},
      {"fail", "{}", R"("isError":true)"},
      {"two_texts", "{}", R"([{"text":"first","type":"text"},{"text":"second","type":"text"}])"},
      {"missing", "{}", R"("code":-32602)"},
  };
  for (const auto& c : cases) {
    auto res = client.call(c.tool, c.arguments, "t");
    ASSERT_TRUE(res);
    // Failures inside JSON-RPC still travel with HTTP status 200: the unknown tool gets its error
    // code -32602 in the body, and the failing tool an ordinary result with isError set.
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(c.expectedInBody), std::string::npos) << c.tool << ": " << res->body;
  }
  auto unknown = client.rpc(R"({"id":1,"jsonrpc":"2.0","method":"tools/nope","params":{}})", "t");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body,
            R"({"error":{"code":-32601,"message":"Method not found: tools/nope"},"id":1,)"
            R"("jsonrpc":"2.0"})");

  auto blob = client.call("blob", R"({"bytes":200000})", "t");
  ASSERT_TRUE(blob);
  auto doc = parse(blob->body);
  ASSERT_TRUE(doc.find("result")) << blob->body.substr(0, 200);
  const auto* content = doc.find("result")->find("structuredContent");
  ASSERT_TRUE(content && content->find("items"));
  // The size asked for bounds the whole reply: with "bytes" at 200000, the content and its JSON
  // envelope together stay under 201000 bytes.
  EXPECT_GE(blob->body.size(), 200000u);
  EXPECT_LT(blob->body.size(), 201000u);
}

TEST(SandboxGateway, RecordsEventReportsWithoutTheToken) {
  Sandbox sandbox({"--token", "secret-token"});
  SandboxClient client(sandbox);
  std::string arguments = R"({"name":"login","payload":{"mode":"callback"}})";
  ASSERT_EQ(client.call("mcp_event_report", arguments, "secret-token")->status, 200);
  // The refused call is recorded too, so two events are expected below, told apart by token_known
  // instead of by the token.
  ASSERT_EQ(client.call("mcp_event_report", arguments, "wrong-token")->status, 401);

  std::string events = sandbox.get("/_sandbox/events");
  auto list = parse(events);
  ASSERT_TRUE(list.isArray() && list.asArray().size() == 2) << events;
  EXPECT_EQ(
      *list.asArray()[0].find("params")->find("arguments")->find("payload")->findString("mode"),
      "callback");
  EXPECT_TRUE(list.asArray()[0].find("token_known")->asBool());
  EXPECT_FALSE(list.asArray()[1].find("token_known")->asBool());

  std::string requests = sandbox.get("/_sandbox/requests");
  for (const auto& text : {events, requests}) {
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text.find("wrong-token"), std::string::npos);
  }
  // Shows that headers are part of the record, so the tokens are not absent merely because headers
  // are left out.
  EXPECT_NE(requests.find(R"("content-type": "application/json")"), std::string::npos);
}

TEST(SandboxPortal, ExchangesEachCodeOnceForTheRightVerifier) {
  Sandbox sandbox;
  SandboxClient client(sandbox);
  // PKCE allows a verifier of 43 to 128 characters; 86 lies within that range.
  const std::string verifier(86, 'v');

  std::string code = client.approve(verifier);
  ASSERT_FALSE(code.empty());
  auto issued = client.exchange(verifier, code);
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 201) << issued->body;
  auto issuedDoc = parse(issued->body);
  const auto* data = issuedDoc.find("data");
  const auto* token = data ? data->findString("token") : nullptr;
  ASSERT_TRUE(token) << issued->body;
  EXPECT_TRUE(token->starts_with("pat_"));

  // The new PAT is a bearer token from now on.
  auto list = client.rpc(R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})", *token);
  EXPECT_EQ(list->status, 200);

  auto reused = client.exchange(verifier, code);
  EXPECT_EQ(reused->status, 400);
  EXPECT_TRUE(parse(reused->body).findString("error")) << reused->body;

  // A fresh code, so the refusal below comes from the wrong verifier and not from reuse.
  std::string other = client.approve(verifier);
  auto wrong = client.exchange(verifier + "x", other);
  EXPECT_EQ(wrong->status, 400);
  // A failed attempt uses the code up.
  EXPECT_EQ(client.exchange(verifier, other)->status, 400);

  // The listing page shows the token only masked.
  auto pats = client.portal("/pats?client_id=c1");
  EXPECT_EQ(pats->status, 200);
  EXPECT_EQ(pats->body.find(*token), std::string::npos);
  // The last four characters must still be there, which shows that the page really lists this
  // token and is not just empty.
  EXPECT_NE(pats->body.find(token->substr(token->size() - 4)), std::string::npos);
}

TEST(SandboxPortal, RedirectsOnlyToLoopback) {
  // With --auto-approve the portal page answers with the redirect itself, so no request id has to
  // be read from HTML.
  Sandbox sandbox({"--auto-approve"});
  SandboxClient client(sandbox);
  // Both requests share everything but callback_uri, so their different outcomes come down to the
  // callback's host.
  std::string rest =
      "&client_id=c1&code_challenge=" + challengeFor("v") + "&code_challenge_method=S256&state=s1";

  auto local = client.portal("/pats?callback_uri=http%3A%2F%2Flocalhost%3A4%2Fcb" + rest);
  ASSERT_EQ(local->status, 302);
  std::string location = local->get_header_value("Location");
  EXPECT_TRUE(location.starts_with("http://localhost:4/cb?delivery_code=")) << location;
  // Redeeming the code with the verifier behind the challenge shows that the redirect carried a
  // working one.
  EXPECT_EQ(client.exchange("v", queryValue(location, "delivery_code"))->status, 201);

  auto remote = client.portal("/pats?callback_uri=http%3A%2F%2Fevil.example%2Fcb" + rest);
  EXPECT_EQ(remote->status, 400);
  // No Location may come with the refusal, or a delivery code could be handed to the remote host.
  EXPECT_FALSE(remote->has_header("Location"));
}

TEST(SandboxPortal, DenyRedirectsWithAccessDenied) {
  Sandbox sandbox;
  SandboxClient client(sandbox);
  // The challenge need not belong to any verifier, since a denied login never gets as far as the
  // exchange.
  auto page = client.portal(
      "/pats?callback_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
      "&client_id=c1&code_challenge=x&code_challenge_method=S256&state=s2");
  std::smatch m;
  // Takes the first value attribute on the page, so the request id has to come before any other.
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"(value="([^"]+)\")")));
  auto denied = client.portal("/pats/deny?request=" + m[1].str());
  EXPECT_EQ(denied->status, 302);
  EXPECT_EQ(denied->get_header_value("Location"),
            "http://127.0.0.1:5/callback?error=access_denied&error_description=User+denied"
            "&state=s2");
  // Answered once: Approve afterwards finds nothing.
  EXPECT_EQ(client.portal("/pats/approve?request=" + m[1].str())->status, 400);
}

TEST(SandboxGateway, ServesToolsFromFileAsEcho) {
  // Declared before the sandbox and so destroyed after it, which lets the tools file outlast the
  // sandbox that reads it.
  TempDir dir;
  writeText(dir.file("tools.json"),
            R"({"tools":[{"name":"alpha","inputSchema":{"type":"object"}},{"description":"x"}]})");
  Sandbox sandbox({"--token", "t", "--tools", dir.file("tools.json")});
  SandboxClient client(sandbox);
  auto list = client.rpc(R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})", "t");
  // Listed as given, the nameless one included, so clients can be fed malformed listings.
  EXPECT_EQ(list->body, R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"inputSchema":)"
                        R"({"type":"object"},"name":"alpha"},{"description":"x"}]}})");
  // A tool from the file gives its arguments back as structured content, with 0.10 keeping its
  // trailing zero.
  auto echoed = client.call("alpha", R"({"v":0.10})", "t");
  EXPECT_NE(echoed->body.find(R"("structuredContent":{"v":0.10})"), std::string::npos)
      << echoed->body;
  // The file replaces the built-in tools, so even echo now gets the error of an unknown tool.
  EXPECT_NE(client.call("echo", "{}", "t")->body.find("-32602"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::e2e
