#include "authorization_server.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "crypto.h"
#include "routes.h"
#include "support/http_server.h"

namespace nimbrel::sandbox {
namespace {

// The authorization server on 127.0.0.1 with a client to talk to it; stopped on destruction.
class running {
 public:
  explicit running(AuthorizationOptions options) : as(options) {
    as.install(*server_);
    // Has to name the same path as the challengeFor call below, because the challenge points
    // clients at /.well-known/oauth-protected-resource/mcp, which this line serves.
    as.installResourceMetadata(*server_, "/mcp");
    // Stands in for the MCP endpoint: 401 with the challenge, 200 with a good token.
    server_->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::string challenge = as.challengeFor(req, "/mcp");
      res.status = challenge.empty() ? 200 : 401;
      if (!challenge.empty()) res.set_header("WWW-Authenticate", challenge);
    });
    // Comes last so that no request can arrive before its route is installed.
    server_.start();
  }
  // Returns a new client on each call, so settings made on one, such as basic auth, do not reach
  // another.
  httplib::Client client() const { return httplib::Client("127.0.0.1", server_.port()); }
  std::string origin() const { return server_.url(""); }

  // Declared before server_ and therefore destroyed after it. The handlers call into this object,
  // so swapping the two would let it go away while the HTTP server still exists.
  AuthorizationServer as;

 private:
  support::HTTPServer server_;
};

// A request that got no response is parsed as an empty body, and text that does not parse becomes
// a default JSONValue. Callers can pass a failed result straight in, and the test then fails on a
// comparison instead of dereferencing null.
base::JSONValue json(const httplib::Result& res) {
  auto value = base::parseJSON(res ? res->body : "");
  return value ? *value : base::JSONValue();
}

// An absent member and an empty one both read as "". Tests that must tell them apart call find()
// on the value themselves.
std::string member(const base::JSONValue& value, const char* name) {
  const std::string* text = value.findString(name);
  return text != nullptr ? *text : "";
}

// The query value of `name` in a redirect's Location.
std::string locationParam(const httplib::Result& res, const std::string& name) {
  // Without a '?' find() returns npos, and npos + 1 wraps to 0, so the whole Location is parsed as
  // a query. A failed request or a response without the header gives an empty string, no
  // parameters, and so "".
  std::string location = res ? res->get_header_value("Location") : "";
  httplib::Params params;
  httplib::detail::parse_query_text(location.substr(location.find('?') + 1), params);
  auto it = params.find(name);
  return it != params.end() ? it->second : "";
}

// The tests do not connect to this address. httplib leaves redirects unfollowed unless told
// otherwise, so a test reads the code straight out of the Location header.
const std::string kCallback = "http://127.0.0.1:9/callback";
// Serves only as an identifier for tokens to be bound to. A test that presents its token to the
// fixture's /mcp has to use the fixture's own origin instead.
const std::string kResource = "http://127.0.0.1:1/mcp";
// PKCE asks for a verifier of 43 to 128 characters; this one has 50, so a refusal cannot be blamed
// on its length.
const std::string kVerifier = "a-verifier-that-is-long-enough-for-pkce-0123456789";

// Works only where the endpoints live under /as, so the test of the older discovery modes
// registers by hand. The check is an EXPECT because ASSERT needs a function returning void; after
// a failure the caller goes on with an empty ID.
std::string registerClient(httplib::Client& client) {
  auto res = client.Post("/as/register", R"({"redirect_uris":[")" + kCallback + R"("]})",
                         "application/json");
  EXPECT_TRUE(res && res->status == 201);
  return member(json(res), "client_id");
}

// An authorize request at `path` with `changes` in place of the usual parameters.
httplib::Result authorizeAt(httplib::Client& client, const std::string& path,
                            const httplib::Params& changes) {
  httplib::Params query{
      {"response_type", "code"},         {"client_id", ""},
      {"redirect_uri", kCallback},       {"code_challenge", challengeForVerifier(kVerifier)},
      {"code_challenge_method", "S256"}, {"state", "st"},
      {"resource", kResource},           {"scope", "tools"}};
  // Each key in `changes` must be one of the eight above, since the iterator is written through
  // without a check. Overwriting matters because Params is a multimap: adding client_id would send
  // it twice, once empty. That is also why client_id has an empty entry to begin with.
  for (const auto& [key, value] : changes) query.find(key)->second = value;
  return client.Get(httplib::append_query_params(path, query));
}

// What comes back depends on the server: a 302 carrying a code with autoApprove, a 200 page with
// buttons without it, and a 400 for an unknown client. An empty `state` is used to provoke an
// error redirect.
httplib::Result authorize(httplib::Client& client, const std::string& clientID,
                          const std::string& state = "st") {
  return authorizeAt(client, "/as/authorize", {{"client_id", clientID}, {"state", state}});
}

httplib::Result tokenRequest(httplib::Client& client, httplib::Params form) {
  return client.Post("/as/token", form);
}

// The redirect URI has to repeat the one from the authorize request, so tests that changed it
// there pass it here too. No resource is sent; the token is then good for the one named at the
// authorize step. If the redirect carried no code, the form holds an empty one.
httplib::Params codeGrant(const httplib::Result& redirected, const std::string& clientID,
                          const std::string& redirectURI = kCallback) {
  return {{"grant_type", "authorization_code"},
          {"code", locationParam(redirected, "code")},
          {"client_id", clientID},
          {"redirect_uri", redirectURI},
          {"code_verifier", kVerifier}};
}

// A request that got no response counts as 0, which is no HTTP status, so it cannot match a status
// a test expects.
int status(const httplib::Result& res) { return res ? res->status : 0; }

TEST(SandboxAuthorizationServer, PublishesMetadataAndRegistersLoopbackClients) {
  running server({});
  auto client = server.client();
  // RFC 8414 puts the well-known segment between the host and the issuer's path, so the issuer
  // origin + "/as" has its metadata here and not under /as/.well-known.
  auto metadata = json(client.Get("/.well-known/oauth-authorization-server/as"));
  EXPECT_EQ(member(metadata, "issuer"), server.origin() + "/as");
  EXPECT_EQ(member(metadata, "token_endpoint"), server.origin() + "/as/token");

  // Registration takes redirect URIs on loopback only; https does not make another host
  // acceptable.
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
  // The token is bound to the resource of its grant. Port 2 instead of port 1 is already a
  // different resource, though host and path agree.
  EXPECT_FALSE(server.as.acceptsToken(access, "http://127.0.0.1:2/mcp"));  // another server

  // A code is good once.
  EXPECT_EQ(member(json(tokenRequest(client, grant)), "error"), "invalid_grant");

  httplib::Params renew{{"grant_type", "refresh_token"},
                        {"refresh_token", refresh},
                        {"client_id", id},
                        {"resource", kResource}};
  auto renewed = json(tokenRequest(client, renew));
  EXPECT_TRUE(server.as.acceptsToken(member(renewed, "access_token"), kResource));
  // Each refresh hands out a new refresh token and uses up the one presented. `renew` still holds
  // the old token on the next line, so posting the unchanged form again must fail.
  EXPECT_NE(member(renewed, "refresh_token"), refresh);
  EXPECT_EQ(member(json(tokenRequest(client, renew)), "error"), "invalid_grant");  // rotated

  server.as.revokeRefreshTokens();
  // The form needs the newest token before the last request. The first one was already spent by
  // rotation, so an invalid_grant for it would say nothing about revokeRefreshTokens.
  renew.find("refresh_token")->second = member(renewed, "refresh_token");
  EXPECT_EQ(member(json(tokenRequest(client, renew)), "error"), "invalid_grant");
}

TEST(SandboxAuthorizationServer, RefusesWrongVerifierAndDeniedRequests) {
  // autoApprove stays off here, so authorize answers with the approval page and the test has to
  // press the buttons itself.
  running server({.accessTokenLife = std::chrono::seconds(0)});
  auto client = server.client();
  std::string id = registerClient(client);

  auto page = authorize(client, id, "s2");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(">Approve</button>"), std::string::npos);
  std::string marker = "name=\"request\" value=\"";
  // Steps past the marker to the start of the hidden field's value, and the next line reads up to
  // the closing quote. For value="abc" that gives abc, the handle of the pending request.
  std::size_t at = page->body.find(marker) + marker.size();
  std::string request = page->body.substr(at, page->body.find('"', at) - at);
  // The form carries nothing but that handle. The redirect URI and the state s2 in the answer
  // therefore come from the grant the server kept when it showed the page.
  auto denied = client.Post("/as/authorize/deny", httplib::Params{{"request", request}});
  EXPECT_EQ(locationParam(denied, "error"), "access_denied");
  EXPECT_EQ(locationParam(denied, "state"), "s2");

  // Approved, but the code comes back with another verifier.
  page = authorize(client, id);
  at = page->body.find(marker) + marker.size();
  request = page->body.substr(at, page->body.find('"', at) - at);
  auto approved = client.Post("/as/authorize/approve", httplib::Params{{"request", request}});
  // Built by hand because codeGrant always sends the right verifier. The code was issued against
  // the S256 hash of kVerifier, and one extra character gives another hash. Client, code and
  // redirect URI are all correct, so the description checked below can only come from the PKCE
  // comparison.
  httplib::Params grant{{"grant_type", "authorization_code"},
                        {"code", locationParam(approved, "code")},
                        {"client_id", id},
                        {"redirect_uri", kCallback},
                        {"code_verifier", kVerifier + "x"}};
  auto refused = tokenRequest(client, grant);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(member(json(refused), "error_description"), "code_verifier does not match");

  // A client the server does not know gets no redirect at all.
  auto unknown = authorize(client, "client-unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  // A redirect URI means nothing until it is tied to a known client. Redirecting anyway would let
  // a link to this server send a browser to an address of the caller's choosing, so the error
  // stays here as a plain 400.
  EXPECT_EQ(unknown->get_header_value("Location"), "");
}

TEST(SandboxAuthorizationServer, ShortLivedTokensExpireAndSecretsAreChecked) {
  running server(
      {.accessTokenLife = std::chrono::seconds(0), .autoApprove = true, .issueSecrets = true});
  auto client = server.client();
  // Asks for the method "none" on purpose, so that a secret in the answer can only be the work of
  // issueSecrets.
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
  // The form has no client_secret yet. Once a client has been given a secret, its ID and a valid
  // code are not enough.
  EXPECT_EQ(member(json(tokenRequest(client, grant)), "error"), "invalid_client");

  // Fetches a fresh code, so the second attempt does not depend on whether the refused one used up
  // the first.
  grant.find("code")->second = locationParam(authorize(client, id), "code");
  grant.emplace("client_secret", secret);
  auto tokens = json(tokenRequest(client, grant));
  std::string access = member(tokens, "access_token");
  ASSERT_FALSE(access.empty());
  // No sleep is needed: with a lifetime of zero the token expires at the moment of issue, and this
  // check runs later. The token endpoint still answers normally, which is why `access` was checked
  // for being non-empty first.
  EXPECT_FALSE(server.as.acceptsToken(access, kResource));  // already expired
}

TEST(SandboxAuthorizationServer, ProtectsTheMCPEndpoint) {
  running server({.autoApprove = true});
  auto client = server.client();
  // The endpoint accepts only tokens bound to its own URL, so this uses the port the fixture
  // really got. A token for kResource would be answered with 401.
  std::string resource = server.origin() + "/mcp";
  auto metadata = json(client.Get("/.well-known/oauth-protected-resource/mcp"));
  EXPECT_EQ(member(metadata, "resource"), resource);

  std::string prm = server.origin() + "/.well-known/oauth-protected-resource/mcp";
  auto bare = client.Post("/mcp", "{}", "application/json");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  // A request without a token gets no error parameter, as RFC 6750 advises; it only learns where
  // the metadata is and which scope to ask for. The unknown token below does get
  // error="invalid_token".
  EXPECT_EQ(bare->get_header_value("WWW-Authenticate"),
            "Bearer resource_metadata=\"" + prm + "\", scope=\"tools\"");

  httplib::Headers wrong{{"Authorization", "Bearer nope"}};
  auto refused = client.Post("/mcp", wrong, "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->get_header_value("WWW-Authenticate").find("error=\"invalid_token\""),
            std::string::npos);

  std::string id = registerClient(client);
  // Written out because authorizeAt always sends a scope parameter. This request has none, and its
  // token must still open the endpoint.
  httplib::Params query{{"response_type", "code"},
                        {"client_id", id},
                        {"redirect_uri", kCallback},
                        {"code_challenge", challengeForVerifier(kVerifier)},
                        {"code_challenge_method", "S256"},
                        {"state", "s"},
                        {"resource", resource}};
  auto code =
      locationParam(client.Get(httplib::append_query_params("/as/authorize", query)), "code");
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

// Tells a missing parameter from an empty one, which locationParam reports alike as "".
bool locationHas(const httplib::Result& res, const std::string& name) {
  std::string location = res ? res->get_header_value("Location") : "";
  httplib::Params params;
  httplib::detail::parse_query_text(location.substr(location.find('?') + 1), params);
  return params.count(name) > 0;
}

// The whole MCP endpoint behind the authorization server, wired as the sandbox wires it.
class runningMCP {
 public:
  explicit runningMCP(const std::string& stepUpScope)
      : as({.autoApprove = true, .stepUpScope = stepUpScope}) {
    mcp_.enabled = true;
    mcp_.oauth = true;
    mcp_.stepUpScope = stepUpScope;
    // These pointers are filled in before installMCP receives the context and before the server
    // starts, so no request can meet a half-built one.
    context_.authorization = &as;
    context_.log = &log_;
    context_.events = &events_;
    as.install(*server_);
    as.installResourceMetadata(*server_, mcpPath);
    installMCP(*server_, context_);
    server_.start();
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", server_.port()); }
  std::string origin() const { return server_.url(""); }

  // An access token for the endpoint, granted `scope`.
  std::string tokenWith(const std::string& scope) {
    // Registers a new client for each token. The resource is replaced with this endpoint's URL,
    // because a token bound to kResource would fail the bearer check before its scope was looked
    // at. An empty `scope` is sent as an empty parameter.
    auto c = client();
    std::string id = registerClient(c);
    auto redirected = authorizeAt(
        c, "/as/authorize", {{"client_id", id}, {"scope", scope}, {"resource", origin() + "/mcp"}});
    return member(json(tokenRequest(c, codeGrant(redirected, id))), "access_token");
  }

  httplib::Result post(const std::string& token, const std::string& session,
                       const std::string& body) {
    httplib::Headers headers{{"Authorization", "Bearer " + token},
                             {"Accept", "application/json, text/event-stream"}};
    // An empty `session` leaves out both headers, as fits initialize, which has no session yet.
    // The version sent afterwards has to agree with the one asked for in the initialize body,
    // 2025-06-18.
    if (!session.empty()) {
      headers.emplace("Mcp-Session-Id", session);
      headers.emplace("MCP-Protocol-Version", "2025-06-18");
    }
    return client().Post("/mcp", headers, body, "application/json");
  }

  AuthorizationServer as;

 private:
  State state_{{}};
  Catalogue catalogue_ = Catalogue::builtin();
  StopSignal stop_;
  MCPOptions mcp_;
  MCPSessions sessions_;
  EventStore events_;
  MCPLog log_;
  // Holds pointers to members declared above it, and server_ comes after it. Destruction runs in
  // reverse, so the HTTP server goes first while everything its handlers use still exists.
  Context context_{state_, catalogue_, stop_, 0, true, &mcp_, &sessions_, false};
  support::HTTPServer server_;
};

TEST(SandboxAuthorizationServer, StepUpScopeGuardsOnlyToolCalls) {
  runningMCP server("admin");
  auto client = server.client();
  for (const char* path : {"/.well-known/oauth-authorization-server/as",
                           "/.well-known/oauth-protected-resource/mcp"}) {
    auto metadata = json(client.Get(path));
    const base::JSONValue* scopes = metadata.find("scopes_supported");
    ASSERT_NE(scopes, nullptr) << path;
    // Compared as text, so the order counts: the basic scope comes first and the step-up scope
    // after it, in both documents.
    EXPECT_EQ(base::writeCompactJSON(*scopes), R"(["tools","admin"])") << path;
  }

  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  // `inSession` decides whether the session ID is sent with the second request; initialize runs in
  // either case. Rows that differ only in this field show the order of checks: without a session,
  // "tools" gets 403 from the scope check, while "admin" passes it and gets 400.
  struct Case {
    const char* granted;
    const char* method;
    bool inSession;
    int status;
  } cases[] = {
      {"tools", "tools/call", true, 403},
      {"tools", "tools/call", false, 403},  // refused before the session is looked at
      {"", "tools/call", true, 403},
      {"tools", "tools/list", true, 200},
      {"tools", "ping", true, 200},
      {"tools admin", "tools/call", true, 200},
      {"administrator", "tools/call", true, 403},  // whole words only
      {"admin", "tools/call", false, 400},         // past the scope check, a session is missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.granted) + " " + c.method);
    std::string token = server.tokenWith(c.granted);
    auto opened = server.post(token, "", initialize);
    ASSERT_EQ(status(opened), 200);  // initialize needs no step-up
    std::string session = c.inSession ? opened->get_header_value("Mcp-Session-Id") : "";
    // The echo parameters go out with every method to keep the body simple; tools/list and ping
    // are expected to answer 200 despite them.
    auto res = server.post(token, session,
                           std::string(R"({"jsonrpc":"2.0","id":2,"method":")") + c.method +
                               R"(","params":{"name":"echo","arguments":{}}})");
    EXPECT_EQ(status(res), c.status);
    if (c.status != 403) continue;
    // The challenge names only the scope that is missing, not the full set "tools admin" the
    // client will need. The text is compared whole, so the order of its parameters is fixed as
    // well.
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"),
              "Bearer error=\"insufficient_scope\", scope=\"admin\", resource_metadata=\"" +
                  server.origin() +
                  "/.well-known/oauth-protected-resource/mcp\", error_description=\"The access "
                  "token lacks the scope admin\"");
    const base::JSONValue body = json(res);
    const base::JSONValue* error = body.find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->find("code"), nullptr);
  }
}

TEST(SandboxAuthorizationServer, StaticClientsTakeAnyLoopbackRedirect) {
  // An empty secret makes "cli" a public client. Neither entry lists redirect URIs, and that is
  // what lets any loopback address through.
  running server({.autoApprove = true, .staticClients = {{"app", "s3cret"}, {"cli", ""}}});
  auto client = server.client();
  struct Case {
    const char* id;
    const char* redirect;
    const char* secret;  // "": none sent
    int authorized;
    int token;
  } cases[] = {
      {"app", "http://127.0.0.1:5555/callback", "s3cret", 302, 200},
      {"app", "http://localhost:7/callback", "s3cret", 302, 200},
      {"cli", "http://[::1]:8/callback", "", 302, 200},
      {"app", "http://127.0.0.1:5555/callback", "wrong", 302, 401},
      {"app", "http://127.0.0.1:5555/callback", "", 302, 401},
      {"cli", "http://127.0.0.1:5555/callback", "s3cret", 302, 401},  // a public client has none
      {"app", "https://app.example/callback", "s3cret", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.redirect + " " + c.secret);
    auto redirected =
        authorizeAt(client, "/as/authorize", {{"client_id", c.id}, {"redirect_uri", c.redirect}});
    ASSERT_EQ(status(redirected), c.authorized);
    // A refused redirect URI ends the row here, so the 0 in the last one's token column is never
    // compared.
    if (c.authorized != 302) {
      EXPECT_EQ(redirected->get_header_value("Location"), "");
      continue;
    }
    httplib::Params grant = codeGrant(redirected, c.id, c.redirect);
    if (*c.secret != '\0') grant.emplace("client_secret", c.secret);
    EXPECT_EQ(status(tokenRequest(client, grant)), c.token);
  }

  // A registered client's redirect must match exactly, port and all.
  std::string id = registerClient(client);
  // The client registered port 9 and asks with port 10, which gives 400. The pre-registered "app"
  // got 302 above for ports 5555 and 7 alike.
  EXPECT_EQ(
      status(authorizeAt(client, "/as/authorize",
                         {{"client_id", id}, {"redirect_uri", "http://127.0.0.1:10/callback"}})),
      400);

  running closed({.staticClients = {{"app", ""}}, .registration = false});
  auto other = closed.client();
  auto metadata = json(other.Get("/.well-known/oauth-authorization-server/as"));
  // Shows that the metadata was really served. A 404 would lack registration_endpoint too, and the
  // next check would then pass for the wrong reason.
  EXPECT_NE(metadata.find("token_endpoint"), nullptr);
  EXPECT_EQ(metadata.find("registration_endpoint"), nullptr);
  EXPECT_EQ(status(other.Post("/as/register", R"({"redirect_uris":[")" + kCallback + R"("]})",
                              "application/json")),
            404);
}

TEST(SandboxAuthorizationServer, EnforcesTheListedAuthMethods) {
  // Two different refusals share status 401, so the description tells them apart. With {"none"},
  // "post" fails because of the method although the secret is right; with {"client_secret_post"},
  // "wrong-post" uses an allowed method and fails on the secret.
  struct Case {
    std::vector<std::string> methods;
    const char* used;  // basic, post, wrong-post or none
    int status;
    const char* description;
  } cases[] = {
      {{"none"}, "basic", 401, "client authentication method client_secret_basic is not supported"},
      {{"none"}, "post", 401, "client authentication method client_secret_post is not supported"},
      {{"none"}, "none", 200, ""},  // although the client was given a secret
      {{"client_secret_post"}, "none", 401, "client authentication method none is not supported"},
      {{"client_secret_post"}, "wrong-post", 401, "unknown client or wrong secret"},
      {{"client_secret_post"}, "post", 200, ""},
      {{"client_secret_basic", "none"}, "basic", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.methods, ",") + " " + c.used);
    running server({.autoApprove = true, .authMethods = c.methods});
    auto client = server.client();
    auto metadata = json(client.Get("/.well-known/oauth-authorization-server/as"));
    base::JSONArray listed(c.methods.begin(), c.methods.end());
    EXPECT_EQ(base::writeCompactJSON(*metadata.find("token_endpoint_auth_methods_supported")),
              base::writeCompactJSON(listed));

    // Asking for client_secret_post makes the server issue a secret in every row, so the rows that
    // send one have a real value to send.
    auto registered =
        json(client.Post("/as/register",
                         R"({"redirect_uris":[")" + kCallback +
                             R"("],"token_endpoint_auth_method":"client_secret_post"})",
                         "application/json"));
    EXPECT_EQ(registered.find("token_endpoint_auth_method"), nullptr);  // left to the client
    std::string id = member(registered, "client_id");
    std::string secret = member(registered, "client_secret");
    ASSERT_FALSE(secret.empty());

    httplib::Params grant = codeGrant(authorize(client, id), id);
    std::string used = c.used;
    if (used == "basic") {
      // With client_id gone from the form, the Authorization header is the only place the server
      // can learn who is calling. set_basic_auth sticks to this client object, which does no harm
      // because each row creates its own.
      grant.erase("client_id");
      client.set_basic_auth(id, secret);
    }
    if (used == "post") grant.emplace("client_secret", secret);
    if (used == "wrong-post") grant.emplace("client_secret", secret + "x");
    auto res = tokenRequest(client, grant);
    EXPECT_EQ(status(res), c.status);
    // A successful answer has no error_description, so member() gives "" and matches the empty
    // string in the 200 rows.
    EXPECT_EQ(member(json(res), "error_description"), c.description);
  }
}

TEST(SandboxAuthorizationServer, NamesItsIssuerInRedirects) {
  struct Case {
    IssParameter iss;
    bool advertised;
    // For Wrong, the suffix turns an issuer ending in /as into one ending in /as-evil, which a
    // client comparing iss has to reject. Missing advertises the parameter but never sends it, so
    // a client can be tested for noticing that as well.
    const char* sent;  // after the issuer; nullptr: no iss
  } cases[] = {
      {IssParameter::Unsupported, false, nullptr},
      {IssParameter::Right, true, ""},
      {IssParameter::Wrong, true, "-evil"},
      {IssParameter::Missing, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.iss));
    running server({.autoApprove = true, .iss = c.iss});
    auto client = server.client();
    auto metadata = json(client.Get("/.well-known/oauth-authorization-server/as"));
    EXPECT_EQ(metadata.find("authorization_response_iss_parameter_supported") != nullptr,
              c.advertised);
    std::string id = registerClient(client);
    auto code = authorize(client, id);
    // RFC 9207 wants iss on error responses too, so each mode is checked on both kinds of
    // redirect.
    auto error = authorize(client, id, "");  // no state: an error redirect
    ASSERT_TRUE(locationHas(code, "code"));
    ASSERT_EQ(locationParam(error, "error"), "invalid_request");
    for (const auto* res : {&code, &error}) {
      if (c.sent == nullptr) {
        // Needs locationHas, since locationParam would return "" for an iss that was present but
        // empty.
        EXPECT_FALSE(locationHas(*res, "iss"));
      } else {
        EXPECT_EQ(locationParam(*res, "iss"), server.origin() + "/as" + c.sent);
      }
    }
  }
}

TEST(SandboxAuthorizationServer, OlderDiscoveryModesServeFromTheOrigin) {
  const std::string pathMetadata = "/.well-known/oauth-authorization-server/as";
  const std::string rootMetadata = "/.well-known/oauth-authorization-server";
  const std::string prmPath = "/.well-known/oauth-protected-resource/mcp";
  // `endpoints` is the prefix before /token, /authorize and /register. With Root20250326 it is
  // empty, so the issuer is the bare origin and tokens come from origin + "/token".
  struct Case {
    Discovery discovery;
    std::string metadata;  // where the authorization server metadata is; "": nowhere
    std::string endpoints;
    bool resourceMetadata;
  } cases[] = {
      {Discovery::ProtectedResource, pathMetadata, "/as", true},
      {Discovery::Root20250326, rootMetadata, "", false},
      {Discovery::Defaults20250326, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.discovery));
    running server({.discovery = c.discovery});
    auto client = server.client();
    std::string origin = server.origin();
    EXPECT_EQ(server.as.issuerFor(origin), origin + c.endpoints);
    for (const std::string& path :
         {pathMetadata, rootMetadata, std::string("/.well-known/openid-configuration"), prmPath}) {
      // The fixture calls installResourceMetadata in all modes, so a 404 for prmPath is the
      // server's own doing. For Root20250326 only rootMetadata gives 200 and the other three paths
      // give 404. An empty c.metadata equals none of the paths.
      bool served = path == c.metadata || (path == prmPath && c.resourceMetadata);
      EXPECT_EQ(status(client.Get(path)), served ? 200 : 404) << path;
    }
    if (!c.metadata.empty()) {
      auto metadata = json(client.Get(c.metadata));
      EXPECT_EQ(member(metadata, "issuer"), origin + c.endpoints);
      EXPECT_EQ(member(metadata, "token_endpoint"), origin + c.endpoints + "/token");
    }

    std::string prm = "resource_metadata=\"" + origin + prmPath + "\", scope=\"tools\"";
    std::string invalid =
        "error=\"invalid_token\", error_description=\"The access token is unknown, expired or "
        "for another resource\"";
    auto bare = client.Post("/mcp", "{}", "application/json");
    // The older modes have no resource metadata to point at, so the challenge shrinks to the bare
    // word Bearer, and the scope hint goes with it.
    EXPECT_EQ(bare->get_header_value("WWW-Authenticate"),
              c.resourceMetadata ? "Bearer " + prm : "Bearer");
    auto wrong = client.Post("/mcp", {{"Authorization", "Bearer nope"}}, "{}", "application/json");
    // The metadata part and the error part are joined by a comma only when both are there; in the
    // older modes the error follows "Bearer " directly.
    EXPECT_EQ(wrong->get_header_value("WWW-Authenticate"),
              "Bearer " + (c.resourceMetadata ? prm + ", " : "") + invalid);

    // Sign in through the endpoints where they are, the page's buttons included.
    auto registered =
        client.Post(c.endpoints + "/register", R"({"redirect_uris":[")" + kCallback + R"("]})",
                    "application/json");
    std::string id = member(json(registered), "client_id");
    auto page = authorizeAt(client, c.endpoints + "/authorize",
                            {{"client_id", id}, {"resource", origin + "/mcp"}});
    ASSERT_EQ(status(page), 200);
    // The form's target has to carry the same prefix as the endpoints. A fixed
    // /as/authorize/approve would leave the buttons dead in the older modes.
    std::string action = "action=\"" + c.endpoints + "/authorize/approve\"";
    EXPECT_NE(page->body.find(action), std::string::npos);
    std::string marker = "name=\"request\" value=\"";
    std::size_t at = page->body.find(marker) + marker.size();
    auto approved = client.Post(
        c.endpoints + "/authorize/approve",
        httplib::Params{{"request", page->body.substr(at, page->body.find('"', at) - at)}});
    auto tokens = json(client.Post(c.endpoints + "/token", codeGrant(approved, id)));
    httplib::Headers good{{"Authorization", "Bearer " + member(tokens, "access_token")}};
    EXPECT_EQ(status(client.Post("/mcp", good, "{}", "application/json")), 200);
  }
}

TEST(SandboxAuthorizationServer, OwnsThePathsItServes) {
  // "/tokens" shows that endpoint names match whole and not as prefixes. In Defaults20250326 the
  // /.well-known path is owned although it answers 404, because a client's search for metadata
  // should show up in the log.
  struct Case {
    Discovery discovery;
    const char* path;
    bool owned;
  } cases[] = {
      {Discovery::ProtectedResource, "/as/token", true},
      {Discovery::ProtectedResource, "/token", false},
      {Discovery::Root20250326, "/token", true},
      {Discovery::Root20250326, "/authorize/approve", true},
      {Discovery::Root20250326, "/register", true},
      {Discovery::Root20250326, "/tokens", false},
      {Discovery::Root20250326, "/mcp", false},
      {Discovery::Defaults20250326, "/.well-known/oauth-protected-resource/mcp", true},
      {Discovery::Defaults20250326, "/as/token", false},
  };
  for (const auto& c : cases) {
    // ownsPath depends on the options alone, so a temporary that was never installed on an HTTP
    // server is enough.
    EXPECT_EQ(AuthorizationServer({.discovery = c.discovery}).ownsPath(c.path), c.owned) << c.path;
  }
}

TEST(SandboxAuthorizationServer, ResolvesClientMetadataDocuments) {
  support::HTTPServer documents;
  auto serve = [&documents](const std::string& path, std::string idSuffix, std::string redirect) {
    // The handler asks for documents.url() when a request comes in, since the routes are added
    // before start(). A client_id must equal the URL its document was fetched from, and a suffix
    // of "x" breaks exactly that.
    documents->Get(path, [&documents, path, idSuffix, redirect](const httplib::Request&,
                                                                httplib::Response& res) {
      res.set_content(R"({"client_id":")" + documents.url(path) + idSuffix +
                          R"(","redirect_uris":[")" + redirect + R"("]})",
                      "application/json");
    });
  };
  serve("/good", "", "http://127.0.0.1/callback");
  serve("/mismatch", "x", kCallback);
  serve("/elsewhere", "", "http://127.0.0.1:9/other");
  documents->Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html></html>", "text/html");
  });
  documents.start();

  running server({.autoApprove = true, .clientMetadataDocuments = true});
  auto client = server.client();
  auto metadata = json(client.Get("/.well-known/oauth-authorization-server/as"));
  EXPECT_NE(metadata.find("client_id_metadata_document_supported"), nullptr);
  // Apart from the localhost row, each refusal has its own cause: /mismatch names another
  // client_id, /elsewhere lists a different redirect path, /page is not JSON, and /gone has no
  // route.
  struct Case {
    const char* path;
    const char* redirect;
    int status;
  } cases[] = {
      {"/good", "http://127.0.0.1:4321/callback", 302},  // a loopback port is the app's choice
      {"/good", "http://localhost:4321/callback", 400},  // but not the host
      {"/mismatch", kCallback.c_str(), 400},
      {"/elsewhere", kCallback.c_str(), 400},
      {"/page", kCallback.c_str(), 400},
      {"/gone", kCallback.c_str(), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.redirect);
    std::string id = documents.url(c.path);
    auto res =
        authorizeAt(client, "/as/authorize", {{"client_id", id}, {"redirect_uri", c.redirect}});
    ASSERT_EQ(status(res), c.status);
    if (c.status != 302) {
      EXPECT_EQ(res->get_header_value("Location"), "");
      continue;
    }
    // The form holds no secret, as the client never registered and so was never given one.
    auto tokens = json(tokenRequest(client, codeGrant(res, id, c.redirect)));  // as a public client
    EXPECT_FALSE(member(tokens, "access_token").empty());
  }

  // With clientMetadataDocuments off, the URL is just an unknown client ID. The same pair of
  // values that got 302 above now gets 400.
  running plain({.autoApprove = true});
  auto other = plain.client();
  EXPECT_EQ(status(authorizeAt(other, "/as/authorize",
                               {{"client_id", documents.url("/good")},
                                {"redirect_uri", "http://127.0.0.1:4321/callback"}})),
            400);
}

}  // namespace
}  // namespace nimbrel::sandbox
