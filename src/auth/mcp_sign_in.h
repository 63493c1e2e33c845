// The OAuth half of signing in to a protected MCP server, once discovery has made a plan:
// registration when no client ID is given, the authorization URL, and the code turned into a
// credential. A detached helper runs it from the plan it reads as JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
  std::string clientID;             // given by the user; "" to register
};

base::JSONValue toJSON(const signInPlan& plan);
base::Result<signInPlan> signInPlanFromJSON(const base::JSONValue& value);

struct signInStart {
  oauthClient client;
  std::string authorizationURL;
};
// Registers this program first when the plan has no client ID.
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
