#include "mcp/sign_in_plan.h"

#include "base/format.h"
#include "jsonrpc/jsonrpc_call.h"
#include "mcp/oauth_discovery.h"
#include "mcp/resource_url.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

base::Result<std::optional<bearerChallenge>> probeServer(const http::HTTPClient& httpClient,
                                                         std::string_view serverURL) {
  const base::JSONValue params = initializeParams();
  http::HTTPRequest request{
      std::string(serverURL),
      {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}},
      jsonrpc::requestDocument(1, "initialize", &params)};
  // Only the status and headers matter; an open server's stream is not read.
  auto head = [](const http::HTTPResponse&, std::string_view) { return false; };
  auto response = http::sendHTTP(httpClient, request, head);
  if (!response) return base::fail("reach MCP server: %w", response.error());
  // A session is ended only after a 2xx reply with a non-empty id; a 401 that carries an id sends
  // no DELETE.
  if (const std::string* id = response->header("Mcp-Session-Id");
      id != nullptr && !id->empty() && response->status >= 200 && response->status <= 299) {
    // An open server made a session for the probe; end it as a session would be ended, with
    // the version asked for (the reply that would confirm it is not read).
    http::HTTPRequest end{
        std::string(serverURL),
        {{"Mcp-Session-Id", *id}, {"MCP-Protocol-Version", std::string(kProtocolVersion)}},
        "",
        "DELETE"};
    // A copy, so that the two-second limit holds for the DELETE alone. Its result is dropped: a
    // server that refuses or stalls it does not change the probe's answer.
    http::HTTPClient quick = httpClient;
    quick.timeout = std::chrono::seconds(2);
    (void)http::sendHTTP(quick, end);
  }
  // Other failing statuses, such as 403 or 500, also end here as nullopt and not as an error, so
  // planSignIn still goes on to discovery.
  if (response->status != 401) return std::optional<bearerChallenge>();
  const std::string* header = response->header("WWW-Authenticate");
  auto challenge = header != nullptr ? findBearerChallenge(*header) : std::nullopt;
  // A missing header and one without a Bearer challenge both become an empty challenge, which
  // keeps "answered 401" distinct from nullopt.
  return std::optional<bearerChallenge>(challenge.value_or(bearerChallenge{}));
}

base::Result<auth::signInPlan> planSignIn(const http::HTTPClient& httpClient,
                                          std::string_view serverURL, const signInChoices& choices,
                                          const config::mcpCredential* stored) {
  auto canonical = canonicalResourceURL(serverURL);
  if (!canonical) return std::unexpected(canonical.error());
  if (auto secure = requireSecureURL("MCP server URL", *canonical); !secure)
    return std::unexpected(secure.error());
  auto challenge = probeServer(httpClient, *canonical);
  if (!challenge) return std::unexpected(challenge.error());
  auto found = discoverOAuth(*canonical, *challenge, httpDocumentFetcher(httpClient));
  if (!found) return base::fail("find how to sign in to %s: %w", *canonical, found.error());
  auth::signInPlan plan{
      .serverURL = found->serverURL,
      .resource = found->resource,
      .issuer = found->server.issuer,
      .authorizationEndpoint = found->server.authorizationEndpoint,
      .tokenEndpoint = found->server.tokenEndpoint,
      .registrationEndpoint = found->server.registrationEndpoint,
      .tokenEndpointAuthMethods = found->server.tokenEndpointAuthMethods,
      .scopes = choices.scopes.empty() ? found->scopes : choices.scopes,
      .clientID = choices.clientID,
      .clientSecret = choices.clientSecret,
      .clientMetadataURL = choices.clientMetadataURL,
      .clientMetadataDocumentSupported = found->server.clientIDMetadataDocumentSupported,
      .issParameterSupported = found->server.issParameterSupported,
  };
  if (stored != nullptr) auth::reuseStoredClient(plan, *stored);
  if (auto available = auth::checkClientAvailable(plan); !available) {
    return std::unexpected(available.error());
  }
  return plan;
}

}  // namespace nimbrel::mcp
