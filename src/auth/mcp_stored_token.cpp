/*
 * Decides when a stored access token needs renewing, and renews it. A refresh sends the stored
 * refresh token to the server, merges the answer into a copy of the entry and saves that copy. The
 * caller's entry is left untouched.
 */
#include "auth/mcp_stored_token.h"

#include "base/format.h"

namespace nimbrel::auth {

bool storedTokenDue(const config::mcpCredential& credential, long long nowSeconds) {
  // An expiry of 0 means that none is known, so such a token is not due by time.
  return credential.expiresAt > 0 && credential.expiresAt - 60 <= nowSeconds;
}

config::mcpCredential withNewTokens(config::mcpCredential credential, const tokenSet& tokens,
                                    long long nowSeconds) {
  credential.accessToken = tokens.accessToken;
  if (!tokens.refreshToken.empty()) credential.refreshToken = tokens.refreshToken;
  // A lifetime is relative: 600 seconds granted at nowSeconds is stored as nowSeconds + 600.
  credential.expiresAt = tokens.expiresIn ? nowSeconds + *tokens.expiresIn : 0;
  if (!tokens.scopes.empty()) credential.scopes = tokens.scopes;
  return credential;
}

base::Result<config::mcpCredential> refreshStoredToken(const http::HTTPClient& httpClient,
                                                       const std::string& credentialsPath,
                                                       const config::mcpCredential& credential,
                                                       long long nowSeconds) {
  auto again = [&](const base::Error& cause) {
    return base::fail(
        "the sign-in to %s could not be renewed: %w; sign in again with `nimbrel-cli auth login "
        "--protocol mcp --jsonrpc-url %s`",
        credential.serverURL, cause, credential.serverURL);
  };
  oauthClient client{
      credential.clientID, credential.clientSecret,
      credential.tokenEndpointAuthMethod.empty() ? "none" : credential.tokenEndpointAuthMethod};
  auto tokens = refreshAccessToken(httpClient, credential.tokenEndpoint, client,
                                   credential.refreshToken, credential.resource);
  if (!tokens) return again(tokens.error());
  config::mcpCredential renewed = withNewTokens(credential, *tokens, nowSeconds);
  // A failed save is reported like a failed grant, so the caller is not handed tokens that the
  // file lacks.
  if (auto saved = config::saveMCPCredential(credentialsPath, renewed); !saved) {
    return again(saved.error());
  }
  return renewed;
}

}  // namespace nimbrel::auth
