/*
 * Carries a sign-in from a finished plan to a credential in two steps. startSignIn settles on a
 * client and builds the authorization URL; once the callback has delivered a code, finishSignIn
 * trades it for tokens with that same client. No state is kept between the two, so the caller must
 * hold on to the plan, the client, the redirect URI and the code verifier. The plan can cross to
 * another process as JSON, written and read through the same member tables.
 */
#include "auth/mcp_sign_in.h"

#include "auth/client_auth_method.h"
#include "auth/client_registration.h"
#include "auth/mcp_stored_token.h"
#include "base/format.h"

namespace nimbrel::auth {
namespace {

// Pairs a JSON name with a pointer to the plan field it fills. toJSON and signInPlanFromJSON loop
// over the same tables, so a new field needs one entry to travel both ways, and a field without an
// entry is silently lost on the way.
struct textMember {
  std::string_view name;
  std::string signInPlan::*member;
};
// The client secret is among these, so the JSON of a plan is as sensitive as the secret itself.
constexpr textMember kTextMembers[] = {
    {"authorization_endpoint", &signInPlan::authorizationEndpoint},
    {"client_id", &signInPlan::clientID},
    {"client_metadata_url", &signInPlan::clientMetadataURL},
    {"client_secret", &signInPlan::clientSecret},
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

struct flagMember {
  std::string_view name;
  bool signInPlan::*member;
};
constexpr flagMember kFlagMembers[] = {
    {"authorization_response_iss_parameter_supported", &signInPlan::issParameterSupported},
    {"client_id_metadata_document_supported", &signInPlan::clientMetadataDocumentSupported},
};

base::Result<oauthClient> chooseClient(const http::HTTPClient& httpClient, const signInPlan& plan,
                                       std::string_view redirectURI) {
  if (!plan.clientID.empty()) {
    oauthClient client{.clientID = plan.clientID,
                       .clientSecret = plan.clientSecret,
                       .registration = "preregistered"};
    // The client has no method yet. The last argument is empty because no registration reply named
    // one, which leaves the plan's list to go by.
    settleAuthMethod(client, plan.tokenEndpointAuthMethods, "");
    return client;
  }
  // The document's URL serves as the client ID itself. Such a client has no secret, hence the
  // method "none". Without the server's support flag the URL is passed over and registration is
  // tried.
  if (!plan.clientMetadataURL.empty() && plan.clientMetadataDocumentSupported) {
    return oauthClient{.clientID = plan.clientMetadataURL,
                       .authMethod = "none",
                       .registration = "metadata_document"};
  }
  // Only a registration endpoint can satisfy this check here, since the other two kinds of client
  // were ruled out above. It keeps registerClient from being called with an empty endpoint.
  if (auto available = checkClientAvailable(plan); !available) {
    return std::unexpected(available.error());
  }
  return registerClient(httpClient, plan.registrationEndpoint, redirectURI,
                        plan.tokenEndpointAuthMethods);
}

base::JSONValue stringArray(const std::vector<std::string>& texts) {
  base::JSONArray out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

// Empty strings, empty lists and false flags are written too, and read back as the same values.
base::JSONValue toJSON(const signInPlan& plan) {
  base::JSONObject object;
  for (const auto& m : kTextMembers) object[std::string(m.name)] = plan.*m.member;
  for (const auto& m : kListMembers) object[std::string(m.name)] = stringArray(plan.*m.member);
  for (const auto& m : kFlagMembers) object[std::string(m.name)] = plan.*m.member;
  return object;
}

// An absent or null member keeps its default, a member of the wrong type fails the whole plan, and
// names outside the tables are ignored.
base::Result<signInPlan> signInPlanFromJSON(const base::JSONValue& value) {
  if (!value.isObject()) return base::fail("sign-in plan must be an object");
  signInPlan plan;
  for (const auto& m : kTextMembers) {
    const base::JSONValue* member = value.find(m.name);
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
  for (const auto& m : kFlagMembers) {
    const base::JSONValue* member = value.find(m.name);
    if (member == nullptr || member->isNull()) continue;
    if (!member->isBool())
      return base::fail("sign-in plan member %q must be true or false", m.name);
    plan.*m.member = member->asBool();
  }
  // Catches members that are present but empty as well as absent ones. Issuer, resource and the
  // client fields may be empty.
  if (plan.serverURL.empty() || plan.authorizationEndpoint.empty() || plan.tokenEndpoint.empty())
    return base::fail("sign-in plan is incomplete");
  return plan;
}

void reuseStoredClient(signInPlan& plan, const config::mcpCredential& stored) {
  // A metadata URL counts as naming a client even where the server does not support such
  // documents.
  if (!plan.clientID.empty() || !plan.clientMetadataURL.empty()) return;
  // Both are compared as exact text, so an issuer that differs only by a trailing slash brings no
  // reuse.
  if (stored.serverURL != plan.serverURL || stored.authorizationServer != plan.issuer) return;
  // These words are the ones chooseClient sets and finishSignIn stores; changing them in one place
  // would stop stored clients from being found. With any other value the plan stays as it was.
  if (stored.clientRegistration == "preregistered") {
    plan.clientID = stored.clientID;
    plan.clientSecret = stored.clientSecret;
  } else if (stored.clientRegistration == "metadata_document") {
    // chooseClient used the URL as the client ID, so it goes back into the URL field. Put into
    // clientID, it would pass for a pre-registered client and skip the support flag.
    plan.clientMetadataURL = stored.clientID;
  }
}

base::Status checkClientAvailable(const signInPlan& plan) {
  if (!plan.clientID.empty() || !plan.registrationEndpoint.empty()) return {};
  if (!plan.clientMetadataURL.empty() && plan.clientMetadataDocumentSupported) return {};
  return base::fail(
      "authorization server %s takes no client registrations%s; give the client ID it knows "
      "this program by with --client-id",
      plan.issuer, plan.clientMetadataURL.empty() ? "" : " and no client ID metadata documents");
}

issuerCheck issuerCheckFor(const signInPlan& plan) {
  // A plan read from JSON without the flag gives false here.
  return issuerCheck{.issuer = plan.issuer, .required = plan.issParameterSupported};
}

base::Result<signInStart> startSignIn(const http::HTTPClient& httpClient, const signInPlan& plan,
                                      std::string_view redirectURI, std::string_view state,
                                      std::string_view codeChallenge) {
  signInStart out;
  // The client comes first because the URL must name its ID. This may register a new client over
  // the network, even if building the URL then fails.
  auto client = chooseClient(httpClient, plan, redirectURI);
  if (!client) return std::unexpected(client.error());
  out.client = std::move(*client);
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
  // The redirect URI must be the one given to startSignIn, and the verifier the one its code
  // challenge was derived from; otherwise the server refuses the code.
  auto tokens = requestTokenWithCode(httpClient, plan.tokenEndpoint, client, code, redirectURI,
                                     codeVerifier, plan.resource);
  if (!tokens) return std::unexpected(tokens.error());
  // The client's ID, secret, registration kind and method are kept together with the issuer, which
  // is what reuseStoredClient later matches on. The scopes are those the plan asked for.
  config::mcpCredential credential{
      .serverURL = plan.serverURL,
      .clientID = client.clientID,
      .clientSecret = client.clientSecret,
      .clientRegistration = client.registration,
      .tokenEndpointAuthMethod = client.authMethod,
      .tokenEndpoint = plan.tokenEndpoint,
      .resource = plan.resource,
      .scopes = plan.scopes,
      .authorizationServer = plan.issuer,
  };
  return withNewTokens(std::move(credential), *tokens, nowSeconds);
}

}  // namespace nimbrel::auth
