// Readers of the two metadata documents a protected MCP server's sign-in starts from:
// protected-resource metadata (RFC 9728) and authorization-server metadata (RFC 8414, which
// OpenID Connect discovery documents also satisfy).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::mcp {

struct protectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorizationServers;  // issuer URLs
  std::vector<std::string> scopesSupported;
};

struct authorizationServerMetadata {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string registrationEndpoint;  // "" when the server takes no registrations
  std::vector<std::string> codeChallengeMethods;
  std::vector<std::string> tokenEndpointAuthMethods;
  std::vector<std::string> scopesSupported;
  bool issParameterSupported = false;  // authorization_response_iss_parameter_supported
  bool clientIDMetadataDocumentSupported = false;
};

// Kinds and required members only; whether the values fit the request is discovery's call.
base::Result<protectedResourceMetadata> readProtectedResourceMetadata(std::string_view body);
base::Result<authorizationServerMetadata> readAuthorizationServerMetadata(std::string_view body);

}  // namespace nimbrel::mcp
