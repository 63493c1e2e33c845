/*
 * Runs discoverOAuth from a server URL and an optional challenge to its result, first against
 * scripted replies held in memory, then over real loopback HTTP. In the scripted half each table
 * row gets its own fakeWeb, whose fetcher answers from the row's documents and logs the URLs asked
 * for. The outcome is flattened to one string, the summary or the error message, so successes and
 * failures share one comparison. The second half passes httpDocumentFetcher in place of the
 * scripted one and so covers what the table cannot: the Accept header and the wording of a real
 * transport failure.
 */
#include "mcp/oauth_discovery.h"

#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "support/environment.h"
#include "support/http_server.h"

namespace nimbrel::mcp {
namespace {

// `extra` is pasted in raw after the array, so it must bring its own leading comma:
// `,"scopes_supported":["mcp:tools"]` adds a third member, and the default "" leaves a document
// with just two.
std::string resourceDoc(std::string_view resource, std::string_view issuer,
                        std::string_view extra = "") {
  return base::format(R"({"resource":%q,"authorization_servers":[%q]%s})", resource, issuer, extra);
}

std::string serverDoc(std::string_view issuer, std::string_view base,
                      std::string_view methods = R"(["S256"])") {
  // The issuer gets its quotes from %q, while the endpoints use %s inside literal quotes because a
  // path has to follow the base within the same JSON string.
  return base::format(
      R"({"issuer":%q,"authorization_endpoint":"%s/authorize","token_endpoint":"%s/token",)"
      R"("registration_endpoint":"%s/register","code_challenge_methods_supported":%s})",
      issuer, base, base, base, methods);
}

// Scripted documents by URL; a URL not listed answers 404, and "!" as a body stands for a
// failed request.
struct fakeWeb {
  std::map<std::string, std::string> documents;
  // Left out of the braces when a row builds its fakeWeb, so it starts empty and holds the
  // requests of that one run, in order and with repeats.
  std::vector<std::string> fetched;

  // The returned function keeps a pointer to this object, so the fakeWeb must stay in place and
  // outlive every call made through it.
  documentFetcher fetcher() {
    return [this](const std::string& url) -> base::Result<fetchedDocument> {
      // Logged before the lookup, so that URLs answered with 404 or a failure show up in the order
      // check too.
      fetched.push_back(url);
      auto it = documents.find(url);
      // A 404 is a successful fetch of a document, unlike "!" below, and discovery treats the two
      // differently: when both resource metadata URLs give 404 it goes on to the server's own
      // origin, but one 404 and one refused connection end in an error.
      if (it == documents.end()) return fetchedDocument{404, "not found"};
      if (it->second == "!") return base::fail("GET %s: connection refused", url);
      return fetchedDocument{200, it->second};
    };
  }
};

std::string summary(const oauthDiscovery& d) {
  std::string scopes;
  // The separator depends on the text gathered so far: "read" is added to an empty string without
  // one, then "write" with a space before it, giving "read write".
  for (const auto& s : d.scopes) scopes += (scopes.empty() ? "" : " ") + s;
  return base::format("resource=%s as=%s token=%s scopes=[%s]", d.resource,
                      d.authorizationServerMetadataURL, d.server.tokenEndpoint, scopes);
}

// Error rows compare the whole message, so a change of wording in discovery or in the metadata
// readers has to be matched here. The rows also fix where scopes come from: the challenge's
// `scope` wins over the resource's list ("read write", not "other"), the resource's list serves
// when the challenge has none, and the authorization server's list ("files") is used when there is
// no resource metadata.
TEST(OAuthDiscovery, FindsTheAuthorizationServer) {
  const std::string sdkChallenge =
      R"(Bearer error="invalid_token", error_description="Missing Authorization header", )"
      R"(resource_metadata="http://localhost:3010/.well-known/oauth-protected-resource/mcp")";
  struct row {
    const char* name;
    std::string serverURL;
    // A bare "Bearer" is not the same as "": it is still parsed as a challenge, one without
    // parameters.
    std::string challenge;  // "" for none
    std::map<std::string, std::string> documents;
    std::string want;  // the summary, or the error message
    // Empty means the requests are not compared, not that none are expected.
    std::vector<std::string> wantFetched;
  } rows[] = {
      {"the reference SDK's layout, led by the challenge",
       "HTTP://LocalHost:3010/mcp",
       sdkChallenge,
       {{"http://localhost:3010/.well-known/oauth-protected-resource/mcp",
         resourceDoc("http://localhost:3010/mcp", "http://localhost:3011/",
                     R"(,"scopes_supported":["mcp:tools"])")},
        {"http://localhost:3011/.well-known/oauth-authorization-server",
         serverDoc("http://localhost:3011/", "http://localhost:3011")}},
       "resource=http://localhost:3010/mcp "
       "as=http://localhost:3011/.well-known/oauth-authorization-server "
       "token=http://localhost:3011/token scopes=[mcp:tools]",
       {"http://localhost:3010/.well-known/oauth-protected-resource/mcp",
        "http://localhost:3011/.well-known/oauth-authorization-server"}},
      {"no challenge: path-inserted well-known location; challenge scopes win",
       "https://mcp.example/tools/mcp",
       R"(Bearer scope="read  write")",
       {{"https://mcp.example/.well-known/oauth-protected-resource/tools/mcp",
         resourceDoc("https://mcp.example/tools/mcp", "https://as.example",
                     R"(,"scopes_supported":["other"])")},
        {"https://as.example/.well-known/oauth-authorization-server",
         serverDoc("https://as.example", "https://as.example")}},
       "resource=https://mcp.example/tools/mcp "
       "as=https://as.example/.well-known/oauth-authorization-server "
       "token=https://as.example/token scopes=[read write]",
       {"https://mcp.example/.well-known/oauth-protected-resource/tools/mcp",
        "https://as.example/.well-known/oauth-authorization-server"}},
      {"root well-known fallback, whose resource is the origin; OpenID fallback",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource",
         resourceDoc("https://mcp.example/", "https://as.example")},
        {"https://as.example/.well-known/openid-configuration",
         serverDoc("https://as.example", "https://as.example")}},
       "resource=https://mcp.example as=https://as.example/.well-known/openid-configuration "
       "token=https://as.example/token scopes=[]",
       {"https://mcp.example/.well-known/oauth-protected-resource/mcp",
        "https://mcp.example/.well-known/oauth-protected-resource",
        "https://as.example/.well-known/oauth-authorization-server",
        "https://as.example/.well-known/openid-configuration"}},
      {"issuer with a path: every insertion rule in order",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
         resourceDoc("https://mcp.example/mcp", "https://as.example/t1")},
        {"https://as.example/t1/.well-known/openid-configuration",
         serverDoc("https://as.example/t1", "https://as.example/t1")}},
       "resource=https://mcp.example/mcp "
       "as=https://as.example/t1/.well-known/openid-configuration "
       "token=https://as.example/t1/token scopes=[]",
       {"https://mcp.example/.well-known/oauth-protected-resource/mcp",
        "https://as.example/.well-known/oauth-authorization-server/t1",
        "https://as.example/.well-known/openid-configuration/t1",
        "https://as.example/t1/.well-known/openid-configuration"}},
      {"a challenge's metadata URL is the only one tried",
       "https://mcp.example/mcp",
       R"(Bearer resource_metadata="https://mcp.example/prm")",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp", "{}"}},
       "no protected-resource metadata for https://mcp.example/mcp found "
       "(GET https://mcp.example/prm: HTTP 404)",
       {"https://mcp.example/prm"}},
      {"unreachable metadata names every place tried",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp", "!"},
        {"https://mcp.example/.well-known/oauth-protected-resource", "!"}},
       "no protected-resource metadata for https://mcp.example/mcp found (GET "
       "https://mcp.example/.well-known/oauth-protected-resource/mcp: connection refused; GET "
       "https://mcp.example/.well-known/oauth-protected-resource: connection refused)",
       {}},
      {"mismatched resource",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
         resourceDoc("https://mcp.example/mcp2", "https://as.example")}},
       "protected-resource metadata at "
       "https://mcp.example/.well-known/oauth-protected-resource/mcp is for "
       "\"https://mcp.example/mcp2\", not https://mcp.example/mcp",
       {}},
      {"a resource on another origin",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
         resourceDoc("https://evil.example/mcp", "https://as.example")}},
       "protected-resource metadata at "
       "https://mcp.example/.well-known/oauth-protected-resource/mcp is for "
       "\"https://evil.example/mcp\", not https://mcp.example/mcp",
       {}},
      {"mismatched issuer",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
         resourceDoc("https://mcp.example/mcp", "https://as.example")},
        {"https://as.example/.well-known/oauth-authorization-server",
         serverDoc("https://evil.example", "https://as.example")}},
       "authorization-server metadata at https://as.example/.well-known/oauth-authorization-server "
       "names issuer \"https://evil.example\", not \"https://as.example\"",
       {}},
      {"plain-http endpoint on a non-loopback host",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
         resourceDoc("https://mcp.example/mcp", "https://as.example")},
        {"https://as.example/.well-known/oauth-authorization-server",
         R"({"issuer":"https://as.example","authorization_endpoint":"https://as.example/a",)"
         R"("token_endpoint":"http://as.example/token","code_challenge_methods_supported":["S256"]})"}},
       "https://as.example/.well-known/oauth-authorization-server: token endpoint "
       "\"http://as.example/token\" must use https (plain http is allowed only for loopback "
       "hosts)",
       {}},
      {"plain-http authorization server",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
         resourceDoc("https://mcp.example/mcp", "http://as.example")}},
       "authorization server \"http://as.example\" must use https (plain http is allowed only "
       "for loopback hosts)",
       {}},
      {"plain-http metadata URL in the challenge",
       "https://mcp.example/mcp",
       R"(Bearer resource_metadata="http://mcp.example/prm")",
       {},
       "resource metadata URL \"http://mcp.example/prm\" must use https (plain http is allowed "
       "only for loopback hosts)",
       {}},
      {"no S256",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
         resourceDoc("https://mcp.example/mcp", "https://as.example")},
        {"https://as.example/.well-known/oauth-authorization-server",
         serverDoc("https://as.example", "https://as.example", R"(["plain"])")}},
       "https://as.example/.well-known/oauth-authorization-server: authorization server "
       "https://as.example does not offer PKCE with S256",
       {}},
      // Servers built to the 2025-03-26 rules publish no protected-resource metadata.
      {"no resource metadata: the server's origin is the authorization server",
       "https://mcp.example/tools/mcp",
       "Bearer",
       {{"https://mcp.example/.well-known/oauth-authorization-server",
         R"({"issuer":"https://mcp.example","authorization_endpoint":"https://mcp.example/a",)"
         R"("token_endpoint":"https://mcp.example/t","code_challenge_methods_supported":["S256"],)"
         R"("scopes_supported":["files"]})"}},
       "resource=https://mcp.example/tools/mcp "
       "as=https://mcp.example/.well-known/oauth-authorization-server "
       "token=https://mcp.example/t scopes=[files]",
       {"https://mcp.example/.well-known/oauth-protected-resource/tools/mcp",
        "https://mcp.example/.well-known/oauth-protected-resource",
        "https://mcp.example/.well-known/oauth-authorization-server"}},
      {"no metadata at all: the default endpoints at the origin",
       "https://mcp.example/mcp",
       R"(Bearer scope="files")",
       {},
       "resource=https://mcp.example/mcp as= token=https://mcp.example/token scopes=[files]",
       {"https://mcp.example/.well-known/oauth-protected-resource/mcp",
        "https://mcp.example/.well-known/oauth-protected-resource",
        "https://mcp.example/.well-known/oauth-authorization-server",
        "https://mcp.example/.well-known/openid-configuration"}},
      {"no resource metadata, and the origin's metadata names another issuer",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/openid-configuration",
         serverDoc("https://as.example", "https://as.example")}},
       "authorization-server metadata at https://mcp.example/.well-known/openid-configuration "
       "names issuer \"https://as.example\", not \"https://mcp.example\"",
       {}},
      {"resource metadata that cannot be reached is no reason to guess",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource", "!"}},
       "no protected-resource metadata for https://mcp.example/mcp found (GET "
       "https://mcp.example/.well-known/oauth-protected-resource/mcp: HTTP 404; GET "
       "https://mcp.example/.well-known/oauth-protected-resource: connection refused)",
       {}},
      {"metadata that is not what it claims",
       "https://mcp.example/mcp",
       "",
       {{"https://mcp.example/.well-known/oauth-protected-resource/mcp",
         R"({"resource":"https://mcp.example/mcp","authorization_servers":"https://as"})"}},
       "GET https://mcp.example/.well-known/oauth-protected-resource/mcp: protected-resource "
       "metadata member \"authorization_servers\" must be an array of strings, not a string",
       {}},
  };
  for (auto& r : rows) {
    // All rows fail at the same two expectations, so the row's name is needed to tell them apart.
    SCOPED_TRACE(r.name);
    fakeWeb web{r.documents};
    std::optional<bearerChallenge> challenge;
    // With "" the optional stays empty, which stands for a server that sent no Bearer challenge.
    if (!r.challenge.empty()) challenge = findBearerChallenge(r.challenge);
    auto got = discoverOAuth(r.serverURL, challenge, web.fetcher());
    // If discovery succeeds where a row wants an error, or the reverse, the strings differ and the
    // failure prints what came back instead.
    EXPECT_EQ(got ? summary(*got) : got.error().message(), r.want);
    if (!r.wantFetched.empty()) {
      EXPECT_EQ(web.fetched, r.wantFetched);
    }
  }
}

// The real fetcher against loopback servers laid out like the reference SDK's example: the
// MCP server and its authorization server on separate ports, over plain http.
TEST(OAuthDiscovery, FetchesOverHTTP) {
  // Cleared before any client exists, so that network settings of the machine running the test
  // cannot steer the loopback requests.
  support::ScopedEnv env;
  env.clearNetworkVariables();
  support::HTTPServer as;
  support::HTTPServer mcp;
  // Handlers read the ports when called: routes must be in place before the servers start.
  as->Get("/.well-known/oauth-authorization-server",
          [&](const httplib::Request&, httplib::Response& res) {
            // The issuer is given with a trailing slash, in the same form as the resource document
            // names it, because discovery rejects metadata naming a different issuer. The endpoint
            // base is taken without the slash.
            res.set_content(serverDoc(as.url("/"), as.url("")), "application/json");
          });
  // Filled in by the handler while the request is served and read after discoverOAuth has
  // returned, by which time the reply has been received.
  std::string accept;
  mcp->Get("/.well-known/oauth-protected-resource/mcp",
           [&](const httplib::Request& req, httplib::Response& res) {
             accept = req.get_header_value("Accept");
             res.set_content(resourceDoc(mcp.url("/mcp"), as.url("/")), "application/json");
           });
  as.start();
  mcp.start();

  const http::HTTPClient httpClient{std::chrono::seconds(30)};
  // Without a challenge the first place tried is the well-known URL with "/mcp" appended, which is
  // the route registered above.
  auto got = discoverOAuth(mcp.url("/mcp"), std::nullopt, httpDocumentFetcher(httpClient));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->server.tokenEndpoint, as.url("/token"));
  EXPECT_EQ(got->server.registrationEndpoint, as.url("/register"));
  EXPECT_EQ(accept, "application/json");

  // Nothing listens on the port of a stopped server.
  std::string gone = mcp.url("/mcp");
  // The authorization server keeps running, so the failure below comes from the metadata lookup
  // alone. A refused connection is a transport error and not a 404, so discovery must stop instead
  // of falling back to the origin's default endpoints.
  mcp.stop();
  auto unreachable = discoverOAuth(gone, std::nullopt, httpDocumentFetcher(httpClient));
  ASSERT_FALSE(unreachable);
  // Just the start is compared, as the rest is the HTTP client's own account of the failure. That
  // client writes `Get "` where the scripted fetcher writes `GET `.
  EXPECT_TRUE(unreachable.error().message().starts_with("no protected-resource metadata for " +
                                                        gone + " found (Get \""))
      << unreachable.error().message();
}

}  // namespace
}  // namespace nimbrel::mcp
