/*
 * Checks how a client registers with an OAuth authorization server: the JSON it sends, how the
 * reply is read, which token endpoint authentication method results, and the whole exchange over
 * HTTP. The first three tests call functions on literal input; the last goes through
 * registerClient against a local server. The reply table and the method table both pin the order
 * of preference among methods, so a change to it can show up in both.
 */
#include "auth/client_registration.h"

#include <gtest/gtest.h>

#include <mutex>

#include "auth/client_auth_method.h"
#include "support/environment.h"
#include "support/http_server.h"

namespace nimbrel::auth {
namespace {

TEST(ClientRegistration, RequestsAPublicLoopbackClient) {
  // The exact text is compared, so member order and spacing count. The method asked for is "none",
  // yet a reply may still bring a secret, as the next test shows.
  EXPECT_EQ(registrationRequestBody("http://127.0.0.1:5123/callback", "nimbrel-cli"),
            R"({"client_name":"nimbrel-cli","application_type":"native",)"
            R"("redirect_uris":["http://127.0.0.1:5123/callback"],)"
            R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
            R"("token_endpoint_auth_method":"none"})");
}

TEST(ClientRegistration, ReadsTheReply) {
  struct row {
    long status;
    const char* body;
    std::vector<std::string> serverMethods;
    const char* want;  // "id secret method" or the error
  } rows[] = {
      {201, R"({"client_id":"c1","token_endpoint_auth_method":"none"})", {}, "c1 - none"},
      // A secret issued anyway is kept, with the method the server chose...
      {201,
       R"({"client_id":"c1","client_secret":"s","token_endpoint_auth_method":"client_secret_post"})",
       {},
       "c1 s client_secret_post"},
      // ...or, when it chose none, one its metadata lists; basic when it lists nothing.
      {200,
       R"({"client_id":"c1","client_secret":"s"})",
       {"client_secret_post", "none"},
       "c1 s client_secret_post"},
      {201, R"({"client_id":"c1","client_secret":"s"})", {}, "c1 s client_secret_basic"},
      // A server that takes no secret: the one it issued anyway is neither sent nor kept.
      {201, R"({"client_id":"c1","client_secret":"s"})", {"none"}, "c1 - none"},
      // The metadata is trusted over the reply.
      {201,
       R"({"client_id":"c1","client_secret":"s","token_endpoint_auth_method":"client_secret_post"})",
       {"client_secret_basic"},
       "c1 s client_secret_basic"},
      {201, R"({"client_secret":"s"})", {}, "registration reply has no \"client_id\""},
      {201,
       R"({"client_id":7})",
       {},
       "registration reply member \"client_id\" must be a string, not a number"},
      {400,
       R"({"error":"invalid_redirect_uri","error_description":"loopback only"})",
       {},
       "HTTP 400: invalid_redirect_uri: \"loopback only\""},
      {403, "forbidden", {}, "HTTP 403"},
  };
  for (const auto& r : rows) {
    auto got = readRegistrationResponse(r.status, r.body, r.serverMethods);
    // Folds success and failure into one string, so a row needs a single expected value. An empty
    // secret prints as "-": client c1 with method none gives "c1 - none".
    std::string text = got ? got->clientID + " " +
                                 (got->clientSecret.empty() ? "-" : got->clientSecret) + " " +
                                 got->authMethod
                           : got.error().message();
    EXPECT_EQ(text, r.want) << r.body;
  }
}

TEST(ClientRegistration, ChoosesHowTheSecretIsSent) {
  struct {
    bool secret;
    std::vector<std::string> advertised;
    // The method named by the registration reply, "" for none. With a secret, it holds when the
    // metadata lists it, lists nothing, or lists only private_key_jwt; it gives way when only
    // client_secret_post or only none is listed instead.
    const char* registered;
    const char* want;
  } cases[] = {
      {false, {"client_secret_basic"}, "client_secret_basic", "none"},
      {true, {}, "", "client_secret_basic"},  // RFC 8414's default
      {true, {}, "client_secret_post", "client_secret_post"},
      {true, {"none", "client_secret_post", "client_secret_basic"}, "", "client_secret_basic"},
      {true,
       {"client_secret_post", "client_secret_basic"},
       "client_secret_post",
       "client_secret_post"},
      {true, {"client_secret_post"}, "client_secret_basic", "client_secret_post"},
      {true, {"none"}, "client_secret_basic", "none"},
      {true, {"private_key_jwt"}, "", "client_secret_basic"},
      {true, {"private_key_jwt"}, "client_secret_post", "client_secret_post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.registered) + " " + std::to_string(c.advertised.size()));
    EXPECT_EQ(chooseTokenEndpointAuthMethod(c.secret, c.advertised, c.registered), c.want);
  }
}

TEST(ClientRegistration, PostsToTheRegistrationEndpoint) {
  support::ScopedEnv env;
  env.clearNetworkVariables();
  support::HTTPServer server;
  std::mutex mu;
  std::string body, contentType;
  server->Post("/register", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on a server thread, so the mutex guards the strings it shares with the test
    // body.
    std::lock_guard lock(mu);
    body = req.body;
    contentType = req.get_header_value("Content-Type");
    res.status = 201;
    // No authentication method is named here, so the one expected below must be chosen on the
    // client's side.
    res.set_content(R"({"client_id":"abc","client_secret":"xyz"})", "application/json");
  });
  server.start();
  const http::HTTPClient httpClient{std::chrono::seconds(30)};
  auto client = registerClient(httpClient, server.url("/register"), "http://127.0.0.1:9/callback",
                               {"client_secret_basic"});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->clientID, "abc");
  EXPECT_EQ(client->clientSecret, "xyz");
  EXPECT_EQ(client->authMethod, "client_secret_basic");
  // Held until the test ends. The request to /nowhere does not run the handler, so it cannot block
  // on this lock; another request to /register from here would.
  std::lock_guard lock(mu);
  EXPECT_EQ(body, registrationRequestBody("http://127.0.0.1:9/callback", "nimbrel-cli"));
  EXPECT_EQ(contentType, "application/json");

  // No route exists for this path. The error puts the endpoint's URL in front of the bare status
  // text that a reply without OAuth error details gives.
  auto missing =
      registerClient(httpClient, server.url("/nowhere"), "http://127.0.0.1:9/callback", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "client registration at " + server.url("/nowhere") + ": HTTP 404");
}

}  // namespace
}  // namespace nimbrel::auth
