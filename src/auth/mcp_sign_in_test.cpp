/*
 * Checks the sign-in plan in three steps: its trip through JSON text and back, the refusal of
 * malformed plans, and the choice of a client. The cases are tables run in loops, and SCOPED_TRACE
 * names the row in a failure. No test sends a request; the addresses in the plans are just text to
 * carry and compare. The expected error texts are matched whole, so rewording a message in the
 * code under test means changing it here too.
 */
#include "auth/mcp_sign_in.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel::auth {
namespace {

// Each member that expectSamePlan compares gets a value other than empty or false, so one that
// toJSON or signInPlanFromJSON drops comes back different. The query in the authorization endpoint
// holds & and %20, which must return exactly as written.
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
      .clientSecret = "given-secret",
      .clientMetadataURL = "https://app.example/nimbrel.json",
      .clientMetadataDocumentSupported = true,
      .issParameterSupported = true,
  };
}

// Compares member by member with EXPECT rather than ASSERT, so one run reports every member that
// differs. A member added to signInPlan is covered only once it is compared here and set in
// fullPlan.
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
  EXPECT_EQ(got.clientSecret, want.clientSecret);
  EXPECT_EQ(got.clientMetadataURL, want.clientMetadataURL);
  EXPECT_EQ(got.clientMetadataDocumentSupported, want.clientMetadataDocumentSupported);
  EXPECT_EQ(got.issParameterSupported, want.issParameterSupported);
}

// The detached helper reads the plan back from the text of its session file.
TEST(SignInPlan, RoundTripsThroughFileText) {
  // Sets just the three URLs without which a plan is refused as incomplete. The others stay empty
  // or false and must come back that way, not turn into an error.
  signInPlan minimal{.serverURL = "http://127.0.0.1:8080/mcp",
                     .authorizationEndpoint = "http://127.0.0.1:8080/as/authorize",
                     .tokenEndpoint = "http://127.0.0.1:8080/as/token"};
  for (const signInPlan& plan : {fullPlan(), minimal}) {
    SCOPED_TRACE(plan.serverURL);
    // Goes through real text instead of handing the JSON value straight over, so escaping and
    // parsing are part of the trip.
    auto parsed = base::parseJSON(base::writeIndentedJSON(toJSON(plan)));
    // ASSERT leaves the test here, because dereferencing a result that holds an error is
    // undefined.
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto back = signInPlanFromJSON(*parsed);
    ASSERT_TRUE(back) << back.error().message();
    expectSamePlan(*back, plan);
  }
}

// Missing, null and empty required URLs share the one "incomplete" message, while a value of the
// wrong kind is reported with the name of its member. Each row has a single defect: the row with
// scopes as "tools" has all three URLs, so nothing but the scopes can cause its error.
TEST(SignInPlan, RefusesIncompleteOrMistypedPlans) {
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
      {"flag as text",
       R"({"server_url": "https://mcp", "authorization_endpoint": "https://as/a",
           "token_endpoint": "https://as/t",
           "authorization_response_iss_parameter_supported": "yes"})",
       "sign-in plan member \"authorization_response_iss_parameter_supported\" must be true or "
       "false"},
      {"auth method not a string",
       R"({"server_url": "https://mcp", "authorization_endpoint": "https://as/a",
           "token_endpoint": "https://as/t", "token_endpoint_auth_methods": ["none", 1]})",
       "sign-in plan member \"token_endpoint_auth_methods\" must hold strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = base::parseJSON(c.json);
    // The text must be valid JSON, so that the refusal checked below comes from signInPlanFromJSON
    // and not from the parser.
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto plan = signInPlanFromJSON(*parsed);
    // Has to stop the test when a plan was accepted, since error() may only be read from a failed
    // result.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

// Which client a sign-in uses, before any request: the one given, the metadata document where the
// server takes one, an earlier one of the same authorization server, or a registration.
TEST(SignInPlan, ChoosesTheClient) {
  // Shares its issuer with the plans below. The entries that follow are copies changed in one
  // respect, the issuer or the kind of registration, so a different outcome can be traced to that
  // change.
  const config::mcpCredential preregistered{.serverURL = "https://mcp.example/v1",
                                            .clientID = "pre",
                                            .clientSecret = "s",
                                            .clientRegistration = "preregistered",
                                            .authorizationServer = "https://as.example/tenant"};
  config::mcpCredential elsewhere = preregistered;
  elsewhere.authorizationServer = "https://as2.example";
  config::mcpCredential registered = preregistered;
  registered.clientRegistration = "dynamic";
  // For this kind the client ID is itself the URL of the document. The row using it expects that
  // URL in clientMetadataURL, with ID and secret left empty.
  config::mcpCredential document = preregistered;
  document.clientRegistration = "metadata_document";
  document.clientID = "https://app.example/c.json";
  document.clientSecret = "";

  struct {
    const char* name;
    signInPlan plan;
    // Points at the local entries above, which outlive the table.
    const config::mcpCredential* stored;
    std::string want;  // "id secret url", "-" for empty, or the error
  } cases[] = {
      {"given client", fullPlan(), &preregistered,
       "given-client given-secret https://app.example/nimbrel.json"},
      {"earlier pre-registered client, same issuer",
       signInPlan{.serverURL = "https://mcp.example/v1", .issuer = "https://as.example/tenant"},
       &preregistered, "pre s -"},
      // A new authorization server: never another one's client.
      {"earlier client of another issuer",
       signInPlan{.serverURL = "https://mcp.example/v1", .issuer = "https://as.example/tenant"},
       &elsewhere, "- - -"},
      // A registration names the redirect URI of a callback that is gone.
      {"earlier registration",
       signInPlan{.serverURL = "https://mcp.example/v1", .issuer = "https://as.example/tenant"},
       &registered, "- - -"},
      {"earlier metadata document",
       signInPlan{.serverURL = "https://mcp.example/v1", .issuer = "https://as.example/tenant"},
       &document, "- - https://app.example/c.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reuseStoredClient fills in the plan in place, so it works on a copy of the constant row.
    signInPlan plan = c.plan;
    reuseStoredClient(plan, *c.stored);
    // Makes an empty member visible in the joined text: ID "pre", secret "s" and no URL read as
    // "pre s -".
    auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    EXPECT_EQ(
        dash(plan.clientID) + " " + dash(plan.clientSecret) + " " + dash(plan.clientMetadataURL),
        c.want);
  }

  // Second half: whether a plan offers any way to get a client. A metadata URL counts only
  // together with the server's support flag; with the URL alone the check fails, and the message
  // then mentions metadata documents as well.
  struct {
    const char* name;
    signInPlan plan;
    const char* error;  // "" when there is a client
  } available[] = {
      {"given client", signInPlan{.issuer = "https://as", .clientID = "c"}, ""},
      {"registration", signInPlan{.issuer = "https://as", .registrationEndpoint = "https://as/r"},
       ""},
      {"metadata document taken",
       signInPlan{.issuer = "https://as",
                  .clientMetadataURL = "https://app/c.json",
                  .clientMetadataDocumentSupported = true},
       ""},
      {"nothing", signInPlan{.issuer = "https://as"},
       "authorization server https://as takes no client registrations; give the client ID it "
       "knows this program by with --client-id"},
      {"metadata document not taken",
       signInPlan{.issuer = "https://as", .clientMetadataURL = "https://app/c.json"},
       "authorization server https://as takes no client registrations and no client ID metadata "
       "documents; give the client ID it knows this program by with --client-id"},
  };
  for (const auto& c : available) {
    SCOPED_TRACE(c.name);
    auto ok = checkClientAvailable(c.plan);
    // Success is compared as empty text, so an unexpected refusal prints its message in the
    // failure.
    EXPECT_EQ(ok ? "" : ok.error().message(), c.error);
  }
}

}  // namespace
}  // namespace nimbrel::auth
