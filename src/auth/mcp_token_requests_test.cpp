/*
 * Checks the authorization URL, the reading of token replies and the two grants as they arrive at
 * a fake token endpoint. The first two tests are plain tables without network use, each comparing
 * one string that is either the result or the error message. The last two send real HTTP requests
 * through a shared client and then look at what the endpoint recorded. Replies with SECRET in them
 * show that error messages do not leak what the server sent.
 */
#include "auth/mcp_token_requests.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/token_endpoint.h"

namespace nimbrel::auth {
namespace {

// The expected URLs list their parameters in name order, from client_id to tenant, whatever order
// the code sets them in. A space becomes "+", so "client 1" is client+1. In the second row the
// endpoint's state=evil and response_type=token must be gone from the result.
TEST(MCPAuthorizationURL, CarriesPKCEStateResourceAndScopes) {
  // The endpoint and scopes given here are overwritten by each row; the other members are the same
  // for the whole table.
  authorizationRequest request{
      .authorizationEndpoint = "https://as.example/authorize?tenant=t1",
      .clientID = "client 1",
      .redirectURI = "http://127.0.0.1:5123/callback",
      .codeChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
      .state = "st4te",
      .resource = "https://mcp.example/mcp",
      .scopes = {"read", "write"},
  };
  struct row {
    const char* name;
    std::string endpoint;
    std::vector<std::string> scopes;
    // The URL, or the error message when the request must be refused.
    std::string want;
  } rows[] = {
      {"endpoint query kept, scopes joined by a space",
       "https://as.example/authorize?tenant=t1",
       {"read", "write"},
       "https://as.example/authorize?client_id=client+1&code_challenge="
       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&redirect_uri="
       "http%3A%2F%2F127.0.0.1%3A5123%2Fcallback&resource=https%3A%2F%2Fmcp.example%2Fmcp&"
       "response_type=code&scope=read+write&state=st4te&tenant=t1"},
      {"no scope parameter without scopes; the endpoint cannot pre-set ours",
       "http://127.0.0.1:9/authorize?state=evil&response_type=token",
       {},
       "http://127.0.0.1:9/authorize?client_id=client+1&code_challenge="
       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&redirect_uri="
       "http%3A%2F%2F127.0.0.1%3A5123%2Fcallback&resource=https%3A%2F%2Fmcp.example%2Fmcp&"
       "response_type=code&state=st4te"},
      {"fragment refused",
       "https://as.example/authorize#x",
       {},
       "authorization endpoint \"https://as.example/authorize#x\" must not have a fragment"},
  };
  for (const auto& r : rows) {
    request.authorizationEndpoint = r.endpoint;
    request.scopes = r.scopes;
    auto got = buildAuthorizationURL(request);
    // Success and failure share one comparison, so a row that wrongly succeeds shows its URL in
    // the failure output.
    EXPECT_EQ(got ? *got : got.error().message(), r.want) << r.name;
  }
}

// Covers the optional members, both forms of expires_in and each way a reply is refused. The first
// row has two spaces in its scope and must still give two scopes. The 502 row has a body that is
// not JSON, so the status alone is reported.
TEST(MCPTokenResponse, Table) {
  struct row {
    long status;
    const char* body;
    const char* want;  // summary or error
  } rows[] = {
      {200,
       R"({"access_token":"AT","token_type":"bearer","expires_in":3600,"refresh_token":"RT",)"
       R"("scope":"read  write"})",
       "at=AT rt=RT exp=3600 scopes=[read][write]"},
      {200, R"({"access_token":"AT","token_type":"Bearer"})", "at=AT rt= exp=- scopes="},
      {200, R"({"access_token":"AT","expires_in":"60"})", "at=AT rt= exp=60 scopes="},
      {200, R"({"access_token":"SECRET","token_type":"DPoP"})",
       "token reply has token type \"DPoP\", not Bearer"},
      {200, R"({"token_type":"Bearer"})", "token reply has no \"access_token\""},
      {200, R"({"access_token":"SECRET","expires_in":-1})",
       "token reply member \"expires_in\" must be a whole number of seconds"},
      {200, R"({"access_token":["SECRET"]})",
       "token reply member \"access_token\" must be a string, not an array"},
      {200, "<html>", "token reply is not JSON: invalid JSON at offset 0: invalid value"},
      {400, R"({"error":"invalid_grant","error_description":"code\nexpired"})",
       "HTTP 400: invalid_grant: \"code\\nexpired\""},
      {401, R"({"error":"invalid_client"})", "HTTP 401: invalid_client"},
      {502, "<html>bad gateway SECRET</html>", "HTTP 502"},
  };
  for (const auto& r : rows) {
    auto got = readTokenResponse(r.status, r.body);
    std::string text;
    if (got) {
      std::string scopes;
      // Brackets around each scope would make an empty one visible, as "[read][][write]".
      for (const auto& s : got->scopes) scopes += "[" + s + "]";
      // A missing lifetime prints as "-", which keeps it apart from a lifetime of 0.
      text = base::format("at=%s rt=%s exp=%s scopes=%s", got->accessToken, got->refreshToken,
                          got->expiresIn ? std::to_string(*got->expiresIn) : "-", scopes);
    } else {
      text = got.error().message();
      // Bodies carry the marker where a token or a raw page could slip into the message. The check
      // runs on each failing row and says directly what went wrong, before the comparison with the
      // full text.
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
    EXPECT_EQ(text, r.want) << r.body;
  }
}

// Both tests below share this client, which allows a request 30 seconds.
const http::HTTPClient kClient{std::chrono::seconds(30)};

// Sends one request for each way of authenticating and compares the exact body and header. The
// values hold characters that need escaping: "c/1" must arrive as c%2F1, and "R+T" as R%2BT
// because a bare "+" would decode to a space. The Basic row has no client_id in its body, since
// the header already carries it.
TEST(MCPTokenRequests, SendFormEncodedGrantsWithTheClientsAuthentication) {
  // No reply is scripted in this test, so the tokens AT and RT expected below come from the fake's
  // default answer.
  support::fakeTokenEndpoint endpoint;
  struct row {
    const char* name;
    oauthClient client;
    bool refresh;
    std::string wantBody;
    // Empty when the client identifies itself in the form.
    std::string wantAuthorization;
  } rows[] = {
      {"public client, code grant",
       {"pub lic", "", "none"},
       false,
       "client_id=pub+lic&code=c%2F1&code_verifier=v3r&grant_type=authorization_code&"
       "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&resource=https%3A%2F%2Fmcp.example%"
       "2Fmcp",
       ""},
      {"secret in the form",
       {"id", "s&cret", "client_secret_post"},
       false,
       "client_id=id&client_secret=s%26cret&code=c%2F1&code_verifier=v3r&"
       "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&"
       "resource=https%3A%2F%2Fmcp.example%2Fmcp",
       ""},
      // RFC 6749 §2.3.1: "id:1" and "s&cret" are form-encoded, then base64 of "id%3A1:s%26cret".
      {"secret in Basic authentication, refresh grant",
       {"id:1", "s&cret", "client_secret_basic"},
       true,
       "grant_type=refresh_token&refresh_token=R%2BT&resource=https%3A%2F%2Fmcp.example%2Fmcp",
       "Basic aWQlM0ExOnMlMjZjcmV0"},
  };
  for (const auto& r : rows) {
    // The flag picks the grant; the arguments are the same for all rows that use that grant.
    auto got = r.refresh ? refreshAccessToken(kClient, endpoint.url(), r.client, "R+T",
                                              "https://mcp.example/mcp")
                         : requestTokenWithCode(kClient, endpoint.url(), r.client, "c/1",
                                                "http://127.0.0.1:5/callback", "v3r",
                                                "https://mcp.example/mcp");
    // Has to stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(got->accessToken, "AT");
    EXPECT_EQ(got->refreshToken, "RT");
    // The endpoint lives through all rows and adds each request to its lists, so the last entry
    // belongs to this row.
    EXPECT_EQ(endpoint.bodies().back(), r.wantBody) << r.name;
    EXPECT_EQ(endpoint.authorization().back(), r.wantAuthorization) << r.name;
    EXPECT_EQ(endpoint.contentType(), "application/x-www-form-urlencoded");
  }
}

TEST(MCPTokenRequests, ARefusedGrantNamesTheEndpointAndTheServersReason) {
  support::fakeTokenEndpoint endpoint;
  endpoint.reply(400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})");
  // The client has only an ID; its secret stays empty and its method stays "none". The refresh
  // token holds a marker that the exact message below leaves no room for.
  auto got = refreshAccessToken(kClient, endpoint.url(), {"id"}, "RT-SECRET", "https://r");
  ASSERT_FALSE(got);
  // The whole message is compared, which shows the three layers in order: the endpoint from
  // postTokenRequest, the status from readTokenResponse, then the server's code and quoted
  // description.
  EXPECT_EQ(got.error().message(), "token request to " + endpoint.url() +
                                       ": HTTP 400: invalid_grant: \"refresh token revoked\"");

  auto none = refreshAccessToken(kClient, endpoint.url(), {"id"}, "", "https://r");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no refresh token is stored");
  // The one recorded body is that of the refused refresh above, which also shows that the refusal
  // was not retried.
  EXPECT_EQ(endpoint.bodies().size(), 1u);  // nothing sent without a refresh token
}

}  // namespace
}  // namespace nimbrel::auth
