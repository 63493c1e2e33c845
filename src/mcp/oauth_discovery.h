// Finding a protected MCP server's authorization server: protected-resource metadata
// (RFC 9728), then authorization-server metadata (RFC 8414, then OpenID Connect discovery).
// A server without the first is taken to follow the 2025-03-26 rules: the authorization server
// is its own origin, with default endpoints there when that publishes no metadata either.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_client.h"
#include "mcp/oauth_metadata.h"
#include "mcp/www_authenticate.h"

namespace nimbrel::mcp {

struct fetchedDocument {
  long status = 0;
  std::string body;
};
// One GET; a transport failure is an error, any HTTP status a document.
using documentFetcher = std::function<base::Result<fetchedDocument>(const std::string& url)>;

// GETs over `http` asking for JSON; a metadata document is small, so replies past 1 MiB fail.
documentFetcher httpDocumentFetcher(const http::HTTPClient& httpClient);

// Where to look, in order. `resource` and `issuer` are canonical URLs.
std::vector<std::string> protectedResourceMetadataURLs(std::string_view resource);
std::vector<std::string> authorizationServerMetadataURLs(std::string_view issuer);

struct oauthDiscovery {
  std::string serverURL;            // canonical; the key of the stored credentials
  std::string resource;             // the `resource` the tokens are asked for (RFC 8707)
  std::string resourceMetadataURL;  // "" when the server publishes none
  protectedResourceMetadata resourceMetadata;
  std::string authorizationServerMetadataURL;  // "" when the defaults are used
  authorizationServerMetadata server;
  std::vector<std::string> scopes;  // to ask for; may be empty
};

// `challenge` is the Bearer challenge of the server's 401, when there was one.
base::Result<oauthDiscovery> discoverOAuth(std::string_view serverURL,
                                           const std::optional<bearerChallenge>& challenge,
                                           const documentFetcher& fetch);

}  // namespace nimbrel::mcp
