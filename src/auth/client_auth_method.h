// How this program authenticates at the token endpoint (RFC 6749 §2.3, RFC 8414 §2).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/mcp_token_requests.h"

namespace nimbrel::auth {

// What the authorization server advertises is trusted over what registration said: a secret
// goes by client_secret_basic, client_secret_post or not at all ("none"), the first the server
// lists, unless registration named one it also lists. A server that lists nothing supports
// client_secret_basic. Without a secret it is always "none".
std::string chooseTokenEndpointAuthMethod(bool hasSecret,
                                          const std::vector<std::string>& advertised,
                                          std::string_view registered);

// Sets the client's method so; a secret the server takes no way is not kept.
void settleAuthMethod(oauthClient& client, const std::vector<std::string>& advertised,
                      std::string_view registered);

}  // namespace nimbrel::auth
