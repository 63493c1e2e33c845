/*
 * Drives the authorization server over HTTP on loopback, from client registration through the
 * authorize page to the token endpoint and a guarded /mcp route. The fixture owns both the server
 * object and the listener, and small helpers build requests and pull strings out of JSON bodies
 * and redirects. A flow has a fixed order: the client_id from registration goes into authorize,
 * the code from its redirect goes into the token request, and the access token is then tried on
 * acceptsToken or /mcp. The options given to the fixture decide which behaviour a test sees.
 */
#include "authorization_server.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "crypto.h"
#include "support/http_server.h"

namespace nimbrel::sandbox {
namespace {

// The authorization server on 127.0.0.1 with a client to talk to it; stopped on destruction.
class running {
 public:
  // The routes are in place before start, so no request can arrive ahead of its handler. The /mcp
  // handler captures this, so the object must stay where it was built while the server runs.
  explicit running(AuthorizationOptions options) : as(options) {
    as.install(*server_);
    as.installResourceMetadata(*server_, "/mcp");
    // Stands in for the MCP endpoint: 401 with the challenge, 200 with a good token.
    server_->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      // An empty challenge means the bearer token was good, so this one string decides both the
      // status and whether the header is sent.
      std::string challenge = as.challengeFor(req, "/mcp");
      res.status = challenge.empty() ? 200 : 401;
      if (!challenge.empty()) res.set_header("WWW-Authenticate", challenge);
    });
    server_.start();
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", server_.port()); }
  std::string origin() const { return server_.url(""); }

  // Must stay declared before server_: members are destroyed in reverse order, so the listener
  // goes first and its handlers have a live object to call until then.
  AuthorizationServer as;

 private:
  support::HTTPServer server_;
};

// No response and a body that is not JSON both end as a default value, so a test that must tell
// them apart checks the result first.
base::JSONValue json(const httplib::Result& res) {
  auto value = base::parseJSON(res ? res->body : "");
  return value ? *value : base::JSONValue();
}

std::string member(const base::JSONValue& value, const char* name) {
  const std::string* text = value.findString(name);
  return text != nullptr ? *text : "";
}

// The query value of `name` in a redirect's Location.
std::string locationParam(const httplib::Result& res, const std::string& name) {
  // Without a '?' find gives npos, and npos + 1 wraps to 0, so substr takes the whole text instead
  // of throwing; a missing Location then parses as an empty query.
  std::string location = res ? res->get_header_value("Location") : "";
  httplib::Params params;
  httplib::detail::parse_query_text(location.substr(location.find('?') + 1), params);
  auto it = params.find(name);
  return it != params.end() ? it->second : "";
}

// Nothing has to listen here: an httplib client does not follow redirects unless told to, so the
// tests read the Location header instead.
const std::string kCallback = "http://127.0.0.1:9/callback";
// Serves purely as the name tokens are bound to; no test connects to it.
const std::string kResource = "http://127.0.0.1:1/mcp";
// 50 characters, within the 43 to 128 that PKCE allows for a verifier.
const std::string kVerifier = "a-verifier-that-is-long-enough-for-pkce-0123456789";

std::string registerClient(httplib::Client& client) {
  auto res = client.Post("/as/register", R"({"redirect_uris":[")" + kCallback + R"("]})",
                         "application/json");
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and would not
  // compile in a function that returns a string.
  EXPECT_TRUE(res && res->status == 201);
  return member(json(res), "client_id");
}

// Sends the S256 challenge of kVerifier, so the code that comes of it can be redeemed with that
// verifier. With autoApprove the answer is the redirect itself; otherwise it is the page with the
// Approve and Deny buttons.
httplib::Result authorize(httplib::Client& client, const std::string& clientID,
                          const std::string& state = "st") {
  httplib::Params query{
      {"response_type", "code"},         {"client_id", clientID},
      {"redirect_uri", kCallback},       {"code_challenge", challengeForVerifier(kVerifier)},
      {"code_challenge_method", "S256"}, {"state", state},
      {"resource", kResource},           {"scope", "tools"}};
  return client.Get(httplib::append_query_params("/as/authorize", query));
}

httplib::Result tokenRequest(httplib::Client& client, httplib::Params form) {
  return client.Post("/as/token", form);
}

TEST(SandboxAuthorizationServer, PublishesMetadataAndRegistersLoopbackClients) {
  running server({});
  auto client = server.client();
  auto metadata = json(client.Get("/.well-known/oauth-authorization-server/as"));
  EXPECT_EQ(member(metadata, "issuer"), server.origin() + "/as");
  EXPECT_EQ(member(metadata, "token_endpoint"), server.origin() + "/as/token");

  // The scheme is https, yet the host is not loopback, and that alone has to be enough for the
  // refusal.
  auto res = client.Post("/as/register", R"({"redirect_uris":["https://evil.example/cb"]})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(member(json(res), "error"), "invalid_redirect_uri");
  EXPECT_FALSE(registerClient(client).empty());
}

TEST(SandboxAuthorizationServer, CodeGrantThenRotatingRefresh) {
  running server({.autoApprove = true});
  auto client = server.client();
  std::string id = registerClient(client);
  auto redirected = authorize(client, id, "s1");
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 302);
  EXPECT_EQ(locationParam(redirected, "state"), "s1");
  std::string code = locationParam(redirected, "code");

  // client_id, redirect_uri and resource repeat what authorize sent, and code_verifier is the text
  // whose hash was sent there as the challenge.
  httplib::Params grant{{"grant_type", "authorization_code"},
                        {"code", code},
                        {"client_id", id},
                        {"redirect_uri", kCallback},
                        {"code_verifier", kVerifier},
                        {"resource", kResource}};
  auto tokens = json(tokenRequest(client, grant));
  std::string access = member(tokens, "access_token");
  std::string refresh = member(tokens, "refresh_token");
  EXPECT_TRUE(server.as.acceptsToken(access, kResource));
  EXPECT_FALSE(server.as.acceptsToken(access, "http://127.0.0.1:2/mcp"));  // another server

  // A code is good once.
  EXPECT_EQ(member(json(tokenRequest(client, grant)), "error"), "invalid_grant");

  httplib::Params renew{{"grant_type", "refresh_token"},
                        {"refresh_token", refresh},
                        {"client_id", id},
                        {"resource", kResource}};
  auto renewed = json(tokenRequest(client, renew));
  EXPECT_TRUE(server.as.acceptsToken(member(renewed, "access_token"), kResource));
  EXPECT_NE(member(renewed, "refresh_token"), refresh);
  EXPECT_EQ(member(json(tokenRequest(client, renew)), "error"), "invalid_grant");  // rotated

  server.as.revokeRefreshTokens();
  // Params is a multimap, so the value is replaced in place; emplace would add a second
  // refresh_token beside the old one.
  renew.find("refresh_token")->second = member(renewed, "refresh_token");
  EXPECT_EQ(member(json(tokenRequest(client, renew)), "error"), "invalid_grant");
}

TEST(SandboxAuthorizationServer, RefusesWrongVerifierAndDeniedRequests) {
  // autoApprove stays off, so authorize answers 200 with a page and the test has to press the
  // buttons itself.
  running server({.accessTokenLife = std::chrono::seconds(0)});
  auto client = server.client();
  std::string id = registerClient(client);

  auto page = authorize(client, id, "s2");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(">Approve</button>"), std::string::npos);
  std::string marker = "name=\"request\" value=\"";
  // The request value runs from just after the marker to the next quote: value="abc" yields abc.
  std::size_t at = page->body.find(marker) + marker.size();
  std::string request = page->body.substr(at, page->body.find('"', at) - at);
  auto denied = client.Post("/as/authorize/deny", httplib::Params{{"request", request}});
  EXPECT_EQ(locationParam(denied, "error"), "access_denied");
  // The deny form carries nothing but the request value, so s2 can come back only if the server
  // kept the state with the pending request.
  EXPECT_EQ(locationParam(denied, "state"), "s2");

  // Approved, but the code comes back with another verifier.
  page = authorize(client, id);
  at = page->body.find(marker) + marker.size();
  request = page->body.substr(at, page->body.find('"', at) - at);
  auto approved = client.Post("/as/authorize/approve", httplib::Params{{"request", request}});
  httplib::Params grant{{"grant_type", "authorization_code"},
                        {"code", locationParam(approved, "code")},
                        {"client_id", id},
                        {"redirect_uri", kCallback},
                        {"code_verifier", kVerifier + "x"}};
  auto refused = tokenRequest(client, grant);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // The description is compared because a 400 alone could also stand for some other refusal, such
  // as an unknown code.
  EXPECT_EQ(member(json(refused), "error_description"), "code_verifier does not match");

  // A client the server does not know gets no redirect at all.
  auto unknown = authorize(client, "client-unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->get_header_value("Location"), "");
}

TEST(SandboxAuthorizationServer, ShortLivedTokensExpireAndSecretsAreChecked) {
  running server(
      {.accessTokenLife = std::chrono::seconds(0), .autoApprove = true, .issueSecrets = true});
  auto client = server.client();
  auto registered = json(client.Post(
      "/as/register",
      R"({"redirect_uris":[")" + kCallback + R"("],"token_endpoint_auth_method":"none"})",
      "application/json"));
  std::string id = member(registered, "client_id");
  std::string secret = member(registered, "client_secret");
  ASSERT_FALSE(secret.empty());  // issued anyway
  httplib::Params grant{{"grant_type", "authorization_code"},
                        {"code", locationParam(authorize(client, id), "code")},
                        {"client_id", id},
                        {"redirect_uri", kCallback},
                        {"code_verifier", kVerifier}};
  // Everything but the client_secret is right here, so the error shows that an issued secret is
  // demanded even from a client that registered with the method "none".
  EXPECT_EQ(member(json(tokenRequest(client, grant)), "error"), "invalid_client");

  // Codes are good once, so a fresh one is fetched and the second attempt does not depend on
  // whether the refusal used up the first.
  grant.find("code")->second = locationParam(authorize(client, id), "code");
  grant.emplace("client_secret", secret);
  auto tokens = json(tokenRequest(client, grant));
  std::string access = member(tokens, "access_token");
  ASSERT_FALSE(access.empty());
  // A life of 0 seconds puts the expiry at the moment of issue, so the test needs no sleep.
  EXPECT_FALSE(server.as.acceptsToken(access, kResource));  // already expired
}

TEST(SandboxAuthorizationServer, ProtectsTheMCPEndpoint) {
  running server({.autoApprove = true});
  auto client = server.client();
  // Tokens are checked against the URL of the endpoint itself, so this test needs the running
  // server's origin and port; a token for kResource would not fit.
  std::string resource = server.origin() + "/mcp";
  auto metadata = json(client.Get("/.well-known/oauth-protected-resource/mcp"));
  EXPECT_EQ(member(metadata, "resource"), resource);

  std::string prm = server.origin() + "/.well-known/oauth-protected-resource/mcp";
  auto bare = client.Post("/mcp", "{}", "application/json");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  // A request without a token is told where the metadata is and which scope to ask for, but gets
  // no error; the error attribute is expected below, where a bad token was sent.
  EXPECT_EQ(bare->get_header_value("WWW-Authenticate"),
            "Bearer resource_metadata=\"" + prm + "\", scope=\"tools\"");

  httplib::Headers wrong{{"Authorization", "Bearer nope"}};
  auto refused = client.Post("/mcp", wrong, "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->get_header_value("WWW-Authenticate").find("error=\"invalid_token\""),
            std::string::npos);

  std::string id = registerClient(client);
  // Built by hand because the authorize helper fixes the resource to kResource.
  httplib::Params query{{"response_type", "code"},
                        {"client_id", id},
                        {"redirect_uri", kCallback},
                        {"code_challenge", challengeForVerifier(kVerifier)},
                        {"code_challenge_method", "S256"},
                        {"state", "s"},
                        {"resource", resource}};
  auto code =
      locationParam(client.Get(httplib::append_query_params("/as/authorize", query)), "code");
  // No resource is sent this time, so the token can fit /mcp only through the resource kept with
  // the code.
  auto tokens = json(tokenRequest(client, {{"grant_type", "authorization_code"},
                                           {"code", code},
                                           {"client_id", id},
                                           {"redirect_uri", kCallback},
                                           {"code_verifier", kVerifier}}));
  httplib::Headers good{{"Authorization", "Bearer " + member(tokens, "access_token")}};
  auto accepted = client.Post("/mcp", good, "{}", "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
}

}  // namespace
}  // namespace nimbrel::sandbox
