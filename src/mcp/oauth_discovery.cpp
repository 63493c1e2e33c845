/*
 * Finds out how to get a token for an MCP server: which authorization server to use, its
 * endpoints, and the scopes to ask for. discoverOAuth first looks for protected-resource metadata,
 * takes the authorization server from it, and then fetches that server's own metadata. When the
 * first document does not exist, it falls back to the server's origin and, failing metadata there
 * too, to default endpoints. Documents come through the documentFetcher passed in, and each one
 * must match the resource or issuer it was looked up for before it is used.
 */
#include "mcp/oauth_discovery.h"

#include <algorithm>
#include <optional>

#include "auth/mcp_token_requests.h"
#include "base/format.h"
#include "base/text.h"
#include "mcp/resource_url.h"

namespace nimbrel::mcp {
namespace {

// The first candidate that answers 200, or why none did. Later candidates are tried after a
// failed request or any other status; a 200 ends the search whatever its content.
struct fetched {
  std::optional<std::pair<std::string, std::string>> found;  // URL and body
  std::string tried;  // what each candidate answered, when none was found
  // Nothing found, and every candidate said there is nothing there (404, 405 or 410); other
  // refusals may hide a document, so they are no reason to guess.
  bool absent = true;
};

// If the first URL answers 404 and the second 500, `tried` lists both, joined by "; ", and
// `absent` is false, so the caller reports an error. Had both answered 404, `absent` would stay
// true and the caller could fall back. A request that fails outright also clears it, since it says
// nothing about whether the document exists.
fetched fetchFirst(const std::vector<std::string>& urls, const documentFetcher& fetch) {
  fetched out;
  for (const std::string& url : urls) {
    if (!out.tried.empty()) out.tried += "; ";
    auto got = fetch(url);
    if (!got) {
      out.tried += got.error().message();
      out.absent = false;
      continue;
    }
    if (got->status == 200) {
      out.found = std::pair{url, std::move(got->body)};
      return out;
    }
    if (got->status != 404 && got->status != 405 && got->status != 410) out.absent = false;
    out.tried += base::format("GET %s: HTTP %d", url, got->status);
  }
  return out;
}

base::Error notFound(std::string_view what, const fetched& outcome) {
  return base::errorf("no %s found (%s)", what, outcome.tried);
}

// Endpoints the metadata leaves out are skipped, while those present must pass requireSecureURL.
// S256 has to be listed by that exact name, so metadata without any challenge methods is refused.
base::Status checkEndpoints(const authorizationServerMetadata& server) {
  struct endpoint {
    std::string_view what;
    const std::string& url;
  } endpoints[] = {
      {"authorization endpoint", server.authorizationEndpoint},
      {"token endpoint", server.tokenEndpoint},
      {"registration endpoint", server.registrationEndpoint},
  };
  for (const auto& e : endpoints) {
    if (e.url.empty()) continue;
    if (auto ok = requireSecureURL(e.what, e.url); !ok) return ok;
  }
  const auto& methods = server.codeChallengeMethods;
  if (std::find(methods.begin(), methods.end(), "S256") == methods.end()) {
    return base::fail("authorization server %s does not offer PKCE with S256", server.issuer);
  }
  return {};
}

// nullopt when the server publishes none (every well-known location answered 404), as
// servers built to the 2025-03-26 rules do; a URL the challenge named must answer.
base::Result<std::optional<std::pair<std::string, protectedResourceMetadata>>> findResourceMetadata(
    const std::string& serverURL, const std::optional<bearerChallenge>& challenge,
    const documentFetcher& fetch) {
  using found = std::optional<std::pair<std::string, protectedResourceMetadata>>;
  std::vector<std::string> urls;
  // A URL from the challenge replaces the well-known candidates. If it answers 404, discovery
  // fails instead of falling back, because the server itself said the document is there.
  const bool named = challenge && !challenge->resourceMetadata.empty();
  if (named) {
    if (auto ok = requireSecureURL("resource metadata URL", challenge->resourceMetadata); !ok) {
      return std::unexpected(ok.error());
    }
    urls.push_back(challenge->resourceMetadata);
  } else {
    urls = protectedResourceMetadataURLs(serverURL);
  }
  auto outcome = fetchFirst(urls, fetch);
  if (!outcome.found) {
    if (!named && outcome.absent) return found();
    return std::unexpected(
        notFound(base::format("protected-resource metadata for %s", serverURL), outcome));
  }
  auto& [url, body] = *outcome.found;
  auto metadata = readProtectedResourceMetadata(body);
  if (!metadata) return base::fail("GET %s: %w", url, metadata.error());
  auto resource = canonicalResourceURL(metadata->resource);
  // The document decides where the user is sent to authorize, so one written for another resource
  // must not be accepted. Both sides are compared in canonical form.
  if (!resource || !resourceCovers(*resource, serverURL)) {
    return base::fail("protected-resource metadata at %s is for %q, not %s", url,
                      metadata->resource, serverURL);
  }
  // Refused here, so that discoverOAuth can take the first entry without a check.
  if (metadata->authorizationServers.empty()) {
    return base::fail("protected-resource metadata at %s names no authorization server", url);
  }
  return found(std::pair{url, std::move(*metadata)});
}

// nullopt when `allowAbsent` and the issuer publishes no metadata at all.
base::Result<std::optional<std::pair<std::string, authorizationServerMetadata>>> findServerMetadata(
    const std::string& issuerText, const documentFetcher& fetch, bool allowAbsent) {
  using found = std::optional<std::pair<std::string, authorizationServerMetadata>>;
  // Checked before any request goes out. The issuer may come from a fetched document, and the
  // default endpoints are later built on the same text.
  if (auto ok = requireSecureURL("authorization server", issuerText); !ok) {
    return std::unexpected(ok.error());
  }
  auto issuer = canonicalResourceURL(issuerText);
  if (!issuer) return base::fail("authorization server %q: %w", issuerText, issuer.error());
  auto outcome = fetchFirst(authorizationServerMetadataURLs(*issuer), fetch);
  if (!outcome.found) {
    // The fallback needs both the caller's consent and a clear "nothing there" from each
    // candidate; after a 500, for example, the search fails instead.
    if (allowAbsent && outcome.absent) return found();
    return std::unexpected(
        notFound(base::format("authorization-server metadata for %s", issuerText), outcome));
  }
  auto& [url, body] = *outcome.found;
  auto metadata = readAuthorizationServerMetadata(body);
  if (!metadata) return base::fail("GET %s: %w", url, metadata.error());
  // RFC 8414 §3.3: a document naming another issuer may be an attempt to mix servers up.
  auto named = canonicalResourceURL(metadata->issuer);
  if (!named || *named != *issuer) {
    return base::fail("authorization-server metadata at %s names issuer %q, not %q", url,
                      metadata->issuer, issuerText);
  }
  if (auto ok = checkEndpoints(*metadata); !ok) return base::fail("%s: %w", url, ok.error());
  return found(std::pair{url, std::move(*metadata)});
}

// The 2025-03-26 rules' defaults for a server whose origin publishes no metadata: its own
// /authorize, /token and /register, and PKCE, which those rules require of every server.
authorizationServerMetadata defaultServerMetadata(const std::string& origin) {
  // Lists S256 itself because these defaults do not pass through checkEndpoints.
  return authorizationServerMetadata{
      .issuer = origin,
      .authorizationEndpoint = origin + "/authorize",
      .tokenEndpoint = origin + "/token",
      .registrationEndpoint = origin + "/register",
      .codeChallengeMethods = {"S256"},
  };
}

}  // namespace

documentFetcher httpDocumentFetcher(const http::HTTPClient& httpClient) {
  http::HTTPClient limited = httpClient;
  // Metadata gets at most 1 MiB (1 << 20 = 1048576 bytes), while a smaller limit set by the caller
  // stays: 64 KiB remains 64 KiB. The lambda holds its own copy of the client, so the fetcher can
  // outlive the argument.
  limited.maxBodyBytes = std::min<std::size_t>(limited.maxBodyBytes, std::size_t{1} << 20);
  return [limited](const std::string& url) -> base::Result<fetchedDocument> {
    http::HTTPRequest request{
        .url = url, .headers = {{"Accept", "application/json"}}, .method = "GET"};
    auto response = http::sendHTTP(limited, request);
    if (!response) return std::unexpected(response.error());
    return fetchedDocument{response->status, std::move(response->body)};
  };
}

// The well-known part goes between origin and path. For a resource with path /mcp the first
// candidate ends in /.well-known/oauth-protected-resource/mcp and the second, for the whole
// origin, omits /mcp. The order matters, since fetchFirst stops at the first 200.
std::vector<std::string> protectedResourceMetadataURLs(std::string_view resource) {
  constexpr std::string_view wellKnown = "/.well-known/oauth-protected-resource";
  auto [origin, path] = splitResourceURL(resource);
  std::vector<std::string> out;
  if (!path.empty()) out.push_back(origin + std::string(wellKnown) + path);
  out.push_back(origin + std::string(wellKnown));
  return out;
}

// Trailing slashes are dropped first, so the path /tenant/ becomes /tenant and "/" counts as none.
// For /tenant the candidates end in /.well-known/oauth-authorization-server/tenant,
// /.well-known/openid-configuration/tenant and /tenant/.well-known/openid-configuration. Without a
// path the last two would be the same, so there are just two.
std::vector<std::string> authorizationServerMetadataURLs(std::string_view issuer) {
  auto [origin, path] = splitResourceURL(issuer);
  while (path.ends_with('/')) path.pop_back();
  if (path.empty()) {
    return {origin + "/.well-known/oauth-authorization-server",
            origin + "/.well-known/openid-configuration"};
  }
  return {origin + "/.well-known/oauth-authorization-server" + path,
          origin + "/.well-known/openid-configuration" + path,
          origin + path + "/.well-known/openid-configuration"};
}

// Errors from either lookup end discovery; only a document that is plainly absent leads to a
// fallback.
base::Result<oauthDiscovery> discoverOAuth(std::string_view serverURLText,
                                           const std::optional<bearerChallenge>& challenge,
                                           const documentFetcher& fetch) {
  auto serverURL = canonicalResourceURL(serverURLText);
  if (!serverURL) return std::unexpected(serverURL.error());
  oauthDiscovery out{.serverURL = *serverURL};

  auto resource = findResourceMetadata(out.serverURL, challenge, fetch);
  if (!resource) return std::unexpected(resource.error());
  std::string issuer;
  if (*resource) {
    out.resourceMetadataURL = std::move((*resource)->first);
    out.resourceMetadata = std::move((*resource)->second);
    // Dereferenced without a check because findResourceMetadata has already canonicalized this
    // same string successfully.
    out.resource = *canonicalResourceURL(out.resourceMetadata.resource);
    // Only the first server listed is used; if its metadata cannot be read, the others are not
    // tried.
    issuer = out.resourceMetadata.authorizationServers.front();
  } else {
    // The 2025-03-26 rules: the authorization server is the MCP server's own origin.
    out.resource = out.serverURL;
    issuer = splitResourceURL(out.serverURL).origin;
  }

  // Missing metadata is tolerated only when there was no resource document either. An
  // authorization server that such a document names has to publish its own.
  auto server = findServerMetadata(issuer, fetch, !*resource);
  if (!server) return std::unexpected(server.error());
  if (*server) {
    out.authorizationServerMetadataURL = std::move((*server)->first);
    out.server = std::move((*server)->second);
  } else {
    out.server = defaultServerMetadata(issuer);
  }

  // Scopes in the challenge win over the advertised ones: if it asks for `read` and the metadata
  // offers `read` and `write`, the result is `read` alone. Without them, the resource document's
  // list is used whenever that document exists, even if the list is empty; the authorization
  // server's list serves only when it does not.
  std::vector<std::string> offered =
      *resource ? out.resourceMetadata.scopesSupported : out.server.scopesSupported;
  out.scopes = challenge && !challenge->scope.empty() ? auth::splitScopes(challenge->scope)
                                                      : std::move(offered);
  return out;
}

}  // namespace nimbrel::mcp
