// The OAuth half of signing in to a protected MCP server, once discovery has made a plan: the
// client (pre-registered, a metadata document's URL, or registered now), the authorization URL,
// and the code turned into a credential. A detached helper runs it from the plan it reads as
// JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/callback_page.h"
#include "auth/mcp_token_requests.h"
#include "base/error.h"
#include "base/json_value.h"
#include "config/credentials_file.h"
#include "http/http_client.h"

namespace nimbrel::auth {

// Everything a sign-in needs once discovery is done.
struct signInPlan {
  std::string serverURL;  // canonical; the key of the stored credential
  std::string resource;
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string registrationEndpoint;  // "" when the server takes no registrations
  std::vector<std::string> tokenEndpointAuthMethods;
  std::vector<std::string> scopes;  // asked for; may be empty
  std::string clientID;             // pre-registered, given by the user; "" for none
  std::string clientSecret;         // the pre-registered client's; "" for a public client
  std::string clientMetadataURL;    // the user's client ID metadata document; "" for none
  bool clientMetadataDocumentSupported = false;
  // RFC 9207: the server promises `iss` in every authorization response.
  bool issParameterSupported = false;
};

base::JSONValue toJSON(const signInPlan& plan);
base::Result<signInPlan> signInPlanFromJSON(const base::JSONValue& value);

// Takes the client of an earlier sign-in to the same server when the plan names none: only
// with the authorization server it was made for, and only a pre-registered client or a
// metadata document (a registration names the port of a callback that is gone).
void reuseStoredClient(signInPlan& plan, const config::mcpCredential& stored);

// Whether the plan has a client to sign in with, before the browser is sent anywhere.
base::Status checkClientAvailable(const signInPlan& plan);

// What the callback must see of the issuer the sign-in started with.
issuerCheck issuerCheckFor(const signInPlan& plan);

struct signInStart {
  oauthClient client;
  std::string authorizationURL;
};
// The client, in this order: the pre-registered one, the metadata document's URL where the
// server takes those, or one registered now.
base::Result<signInStart> startSignIn(const http::HTTPClient& httpClient, const signInPlan& plan,
                                      std::string_view redirectURI, std::string_view state,
                                      std::string_view codeChallenge);

// The authorization-code grant; the credential is returned, not saved.
base::Result<config::mcpCredential> finishSignIn(const http::HTTPClient& httpClient,
                                                 const signInPlan& plan, const oauthClient& client,
                                                 std::string_view code,
                                                 std::string_view redirectURI,
                                                 std::string_view codeVerifier,
                                                 long long nowSeconds);

}  // namespace nimbrel::auth
