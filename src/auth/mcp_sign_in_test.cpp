/*
 * Checks that a sign-in plan survives the trip through JSON text and that malformed plans are
 * refused with an exact message. The round trip goes through the real writer and parser, with one
 * plan that fills every field and one that holds the bare minimum. The refusal table feeds in
 * valid JSON, so each error comes from the plan reader and not from the parser.
 */
#include "auth/mcp_sign_in.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel::auth {
namespace {

// Each field has a value of its own, so a swapped or forgotten table row shows up as a mismatch.
// The query with & and %20 must come back unchanged, and the two-entry lists also check the order.
signInPlan fullPlan() {
  return {
      .serverURL = "https://mcp.example/v1",
      .resource = "https://mcp.example/",
      .issuer = "https://as.example/tenant",
      .authorizationEndpoint = "https://as.example/tenant/authorize?prompt=login&x=%20",
      .tokenEndpoint = "https://as.example/tenant/token",
      .registrationEndpoint = "https://as.example/tenant/register",
      .tokenEndpointAuthMethods = {"none", "client_secret_basic"},
      .scopes = {"tools:read", "tools:write"},
      .clientID = "given-client",
  };
}

// Compares field by field, so a field added to the plan goes untested until it gets a line here.
void expectSamePlan(const signInPlan& got, const signInPlan& want) {
  EXPECT_EQ(got.serverURL, want.serverURL);
  EXPECT_EQ(got.resource, want.resource);
  EXPECT_EQ(got.issuer, want.issuer);
  EXPECT_EQ(got.authorizationEndpoint, want.authorizationEndpoint);
  EXPECT_EQ(got.tokenEndpoint, want.tokenEndpoint);
  EXPECT_EQ(got.registrationEndpoint, want.registrationEndpoint);
  EXPECT_EQ(got.tokenEndpointAuthMethods, want.tokenEndpointAuthMethods);
  EXPECT_EQ(got.scopes, want.scopes);
  EXPECT_EQ(got.clientID, want.clientID);
}

// The detached helper reads the plan back from the text of its session file.
TEST(SignInPlan, RoundTripsThroughFileText) {
  // Sets just the three required members; the others must come back empty instead of failing the
  // read.
  signInPlan minimal{.serverURL = "http://127.0.0.1:8080/mcp",
                     .authorizationEndpoint = "http://127.0.0.1:8080/as/authorize",
                     .tokenEndpoint = "http://127.0.0.1:8080/as/token"};
  for (const signInPlan& plan : {fullPlan(), minimal}) {
    SCOPED_TRACE(plan.serverURL);
    auto parsed = base::parseJSON(base::writeIndentedJSON(toJSON(plan)));
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto back = signInPlanFromJSON(*parsed);
    ASSERT_TRUE(back) << back.error().message();
    expectSamePlan(*back, plan);
  }
}

TEST(SignInPlan, RefusesIncompleteOrMistypedPlans) {
  // A missing, a null and an empty endpoint or server URL all end in the same "incomplete"
  // message. The mistyped rows are complete apart from the one bad member, so the message has to
  // name that member. In the last row the list starts with a good string, which shows that the
  // items after it are checked too.
  struct {
    const char* name;
    const char* json;
    const char* error;
  } cases[] = {
      {"not an object", R"(["https://mcp.example"])", "sign-in plan must be an object"},
      {"no server URL",
       R"({"authorization_endpoint": "https://as/a", "token_endpoint": "https://as/t"})",
       "sign-in plan is incomplete"},
      {"null authorization endpoint",
       R"({"server_url": "https://mcp", "authorization_endpoint": null,
           "token_endpoint": "https://as/t"})",
       "sign-in plan is incomplete"},
      {"empty token endpoint",
       R"({"server_url": "https://mcp", "authorization_endpoint": "https://as/a",
           "token_endpoint": ""})",
       "sign-in plan is incomplete"},
      {"number for a URL",
       R"({"server_url": 7, "authorization_endpoint": "https://as/a",
           "token_endpoint": "https://as/t"})",
       "sign-in plan member \"server_url\" must be a string"},
      {"scopes as one string",
       R"({"server_url": "https://mcp", "authorization_endpoint": "https://as/a",
           "token_endpoint": "https://as/t", "scopes": "tools"})",
       "sign-in plan member \"scopes\" must be an array"},
      {"auth method not a string",
       R"({"server_url": "https://mcp", "authorization_endpoint": "https://as/a",
           "token_endpoint": "https://as/t", "token_endpoint_auth_methods": ["none", 1]})",
       "sign-in plan member \"token_endpoint_auth_methods\" must hold strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = base::parseJSON(c.json);
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto plan = signInPlanFromJSON(*parsed);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

}  // namespace
}  // namespace nimbrel::auth
