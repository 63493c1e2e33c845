/*
 * Carries a sign-in plan to and from JSON and runs the two halves of an authorization-code sign-in
 * from it. Two tables of member pointers drive both the writer and the reader, so the names cannot
 * drift apart. The first half settles the client and builds the URL for the user; the second
 * trades the returned code for tokens. In between, the caller has to keep the client, the redirect
 * URI and the verifier behind the challenge, because the second half needs all three.
 */
#include "auth/mcp_sign_in.h"

#include "auth/client_registration.h"
#include "auth/mcp_stored_token.h"
#include "base/format.h"

namespace nimbrel::auth {
namespace {

// Pairs a JSON name with the plan field it fills. A text field added to the plan needs a row in
// the table below, or it is lost in both directions without an error.
struct textMember {
  std::string_view name;
  std::string signInPlan::*member;
};
constexpr textMember kTextMembers[] = {
    {"authorization_endpoint", &signInPlan::authorizationEndpoint},
    {"client_id", &signInPlan::clientID},
    {"issuer", &signInPlan::issuer},
    {"registration_endpoint", &signInPlan::registrationEndpoint},
    {"resource", &signInPlan::resource},
    {"server_url", &signInPlan::serverURL},
    {"token_endpoint", &signInPlan::tokenEndpoint},
};
struct listMember {
  std::string_view name;
  std::vector<std::string> signInPlan::*member;
};
constexpr listMember kListMembers[] = {
    {"scopes", &signInPlan::scopes},
    {"token_endpoint_auth_methods", &signInPlan::tokenEndpointAuthMethods},
};

base::JSONValue stringArray(const std::vector<std::string>& texts) {
  base::JSONArray out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

// Empty fields are written too, as "" or [], and read back as the same empty values.
base::JSONValue toJSON(const signInPlan& plan) {
  base::JSONObject object;
  for (const auto& m : kTextMembers) object[std::string(m.name)] = plan.*m.member;
  for (const auto& m : kListMembers) object[std::string(m.name)] = stringArray(plan.*m.member);
  return object;
}

base::Result<signInPlan> signInPlanFromJSON(const base::JSONValue& value) {
  if (!value.isObject()) return base::fail("sign-in plan must be an object");
  signInPlan plan;
  for (const auto& m : kTextMembers) {
    const base::JSONValue* member = value.find(m.name);
    // Absent and null both leave the field empty. A null authorization_endpoint therefore gets
    // past this loop and is caught by the completeness check at the end; a value of the wrong type
    // fails at once.
    if (member == nullptr || member->isNull()) continue;
    if (!member->isString()) return base::fail("sign-in plan member %q must be a string", m.name);
    plan.*m.member = member->asString();
  }
  for (const auto& m : kListMembers) {
    const base::JSONValue* member = value.find(m.name);
    if (member == nullptr || member->isNull()) continue;
    if (!member->isArray()) return base::fail("sign-in plan member %q must be an array", m.name);
    for (const base::JSONValue& item : member->asArray()) {
      if (!item.isString()) return base::fail("sign-in plan member %q must hold strings", m.name);
      (plan.*m.member).push_back(item.asString());
    }
  }
  // No sign-in can run without these three. The rest may be empty: without a client ID, for
  // example, the program registers itself.
  if (plan.serverURL.empty() || plan.authorizationEndpoint.empty() || plan.tokenEndpoint.empty())
    return base::fail("sign-in plan is incomplete");
  return plan;
}

base::Result<signInStart> startSignIn(const http::HTTPClient& httpClient, const signInPlan& plan,
                                      std::string_view redirectURI, std::string_view state,
                                      std::string_view codeChallenge) {
  signInStart out;
  if (!plan.clientID.empty()) {
    // No registration takes place here, so the client's other fields keep their defaults.
    out.client.clientID = plan.clientID;
  } else {
    // The redirect URI is registered with the client, so it has to be final by now, port included.
    auto registered = registerClient(httpClient, plan.registrationEndpoint, redirectURI,
                                     plan.tokenEndpointAuthMethods);
    if (!registered) return std::unexpected(registered.error());
    out.client = std::move(*registered);
  }
  // Takes the client ID from out, not from the plan, whose own is empty when the client has just
  // been registered.
  auto url = buildAuthorizationURL(authorizationRequest{
      .authorizationEndpoint = plan.authorizationEndpoint,
      .clientID = out.client.clientID,
      .redirectURI = std::string(redirectURI),
      .codeChallenge = std::string(codeChallenge),
      .state = std::string(state),
      .resource = plan.resource,
      .scopes = plan.scopes,
  });
  if (!url) return std::unexpected(url.error());
  out.authorizationURL = std::move(*url);
  return out;
}

base::Result<config::mcpCredential> finishSignIn(const http::HTTPClient& httpClient,
                                                 const signInPlan& plan, const oauthClient& client,
                                                 std::string_view code,
                                                 std::string_view redirectURI,
                                                 std::string_view codeVerifier,
                                                 long long nowSeconds) {
  // The server checks the code against the redirect URI and challenge of the authorization
  // request, so both arguments must belong to that same attempt.
  auto tokens = requestTokenWithCode(httpClient, plan.tokenEndpoint, client, code, redirectURI,
                                     codeVerifier, plan.resource);
  if (!tokens) return std::unexpected(tokens.error());
  // Gathers what a later refresh needs besides the tokens: client, token endpoint and resource.
  // The scopes start as those asked for; withNewTokens replaces them if the server names the
  // granted ones.
  config::mcpCredential credential{
      .serverURL = plan.serverURL,
      .clientID = client.clientID,
      .clientSecret = client.clientSecret,
      .tokenEndpointAuthMethod = client.authMethod,
      .tokenEndpoint = plan.tokenEndpoint,
      .resource = plan.resource,
      .scopes = plan.scopes,
      .authorizationServer = plan.issuer,
  };
  return withNewTokens(std::move(credential), *tokens, nowSeconds);
}

}  // namespace nimbrel::auth
