// Dynamic client registration (RFC 7591): this program registers itself as a public client
// with a loopback redirect URI.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/mcp_token_requests.h"
#include "base/error.h"
#include "http/http_client.h"

namespace nimbrel::auth {

std::string registrationRequestBody(std::string_view redirectURI, std::string_view clientName);

// The client the server registered. A secret it issues anyway is kept and used, with the
// method chooseTokenEndpointAuthMethod picks from the server's metadata (`serverAuthMethods`)
// and the reply; a secret no listed method takes is dropped.
base::Result<oauthClient> readRegistrationResponse(
    long status, std::string_view body, const std::vector<std::string>& serverAuthMethods);

base::Result<oauthClient> registerClient(const http::HTTPClient& httpClient,
                                         std::string_view registrationEndpoint,
                                         std::string_view redirectURI,
                                         const std::vector<std::string>& serverAuthMethods);

}  // namespace nimbrel::auth
