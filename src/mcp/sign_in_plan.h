// Before a sign-in to a protected MCP server: the server's answer to an unauthenticated
// request and the discovery it leads to, made into a plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/mcp_sign_in.h"
#include "base/error.h"
#include "http/http_client.h"
#include "mcp/www_authenticate.h"

namespace nimbrel::mcp {

// The Bearer challenge of the server's answer to an unauthenticated initialize: nullopt when
// it did not answer 401, an empty challenge when its 401 named none.
base::Result<std::optional<bearerChallenge>> probeServer(const http::HTTPClient& httpClient,
                                                         std::string_view serverURL);

// What the user chose for a sign-in; "" and empty where they left it to discovery.
struct signInChoices {
  std::string clientID;
  std::string clientSecret;
  std::string clientMetadataURL;
  std::vector<std::string> scopes;  // replace those the server names
};

// Probe and discovery, with the user's choices; `stored` is the server's entry from an earlier
// sign-in, whose client may serve again (auth::reuseStoredClient).
base::Result<auth::signInPlan> planSignIn(const http::HTTPClient& httpClient,
                                          std::string_view serverURL, const signInChoices& choices,
                                          const config::mcpCredential* stored = nullptr);

}  // namespace nimbrel::mcp
