// The OAuth requests of a standard MCP sign-in: the authorization URL (PKCE S256, RFC 8707
// resource), the authorization-code grant and the refresh-token grant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_client.h"
#include "http/url.h"

namespace nimbrel::auth {

// How this program is known to the authorization server.
struct oauthClient {
  std::string clientID;
  std::string clientSecret;  // "" for a public client
  // "none", "client_secret_post" or "client_secret_basic"
  std::string authMethod = "none";
  // How it came to be: "dynamic" (RFC 7591), "preregistered" (--client-id) or
  // "metadata_document" (the client ID is the URL of its metadata document).
  std::string registration;
};

struct authorizationRequest {
  std::string authorizationEndpoint;
  std::string clientID;
  std::string redirectURI;
  std::string codeChallenge;  // S256
  std::string state;
  std::string resource;
  std::vector<std::string> scopes;
};

// The endpoint's own query parameters are kept; a fragment is refused.
base::Result<std::string> buildAuthorizationURL(const authorizationRequest& request);

struct tokenSet {
  std::string accessToken;
  std::string refreshToken;            // "" when none was issued
  std::optional<long long> expiresIn;  // seconds
  std::vector<std::string> scopes;     // granted, when the server says
};

// A token endpoint's reply (RFC 6749 §5.1, §5.2). Messages never carry the body or a token.
base::Result<tokenSet> readTokenResponse(long status, std::string_view body);

// OAuth scope lists are space-separated (RFC 6749 §3.3).
std::vector<std::string> splitScopes(std::string_view text);
std::string joinScopes(const std::vector<std::string>& scopes);

// Form-encoded POST to the token endpoint with the client's authentication.
http::HTTPRequest tokenEndpointRequest(std::string_view tokenEndpoint, const oauthClient& client,
                                       http::formValues params);

base::Result<tokenSet> requestTokenWithCode(const http::HTTPClient& httpClient,
                                            std::string_view tokenEndpoint,
                                            const oauthClient& client, std::string_view code,
                                            std::string_view redirectURI,
                                            std::string_view codeVerifier,
                                            std::string_view resource);

base::Result<tokenSet> refreshAccessToken(const http::HTTPClient& httpClient,
                                          std::string_view tokenEndpoint, const oauthClient& client,
                                          std::string_view refreshToken, std::string_view resource);

}  // namespace nimbrel::auth
