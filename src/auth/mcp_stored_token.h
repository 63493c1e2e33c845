// Keeping a stored MCP sign-in usable: when its access token is due, and renewing it with the
// refresh-token grant.
#pragma once

#include <string>
#include <string_view>

#include "auth/mcp_token_requests.h"
#include "base/error.h"
#include "config/credentials_file.h"
#include "http/http_client.h"

namespace nimbrel::auth {

// Expired, or expiring within a minute (a request may take that long to arrive).
bool storedTokenDue(const config::mcpCredential& credential, long long nowSeconds);

// The entry after a successful grant: new tokens and expiry, the refresh token kept when
// the server issued no new one, the granted scopes when it named them.
config::mcpCredential withNewTokens(config::mcpCredential credential, const tokenSet& tokens,
                                    long long nowSeconds);

// One refresh-token grant; the renewed entry is saved before it is returned. A failure says
// which command signs in again.
base::Result<config::mcpCredential> refreshStoredToken(const http::HTTPClient& httpClient,
                                                       const std::string& credentialsPath,
                                                       const config::mcpCredential& credential,
                                                       long long nowSeconds);

}  // namespace nimbrel::auth
