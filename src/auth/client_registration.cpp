/*
 * Builds the registration request, posts it and turns the reply into an oauthClient.
 * registerClient drives the exchange and adds context to errors, while readRegistrationResponse
 * works on just a status and a body, so it needs no network.
 */
#include "auth/client_registration.h"

#include "auth/client_auth_method.h"
#include "auth/oauth_json.h"
#include "base/format.h"
#include "base/json_writer.h"

namespace nimbrel::auth {
std::string registrationRequestBody(std::string_view redirectURI, std::string_view clientName) {
  base::JSONRecord body;
  body.add("client_name", clientName);
  // A command-line program is a native application (RFC 8252); some servers check it.
  body.add("application_type", "native");
  body.add("redirect_uris", base::JSONArray{redirectURI});
  body.add("grant_types", base::JSONArray{"authorization_code", "refresh_token"});
  body.add("response_types", base::JSONArray{"code"});
  // Asks for a client without a secret; the reply may still carry one, which
  // readRegistrationResponse handles.
  body.add("token_endpoint_auth_method", "none");
  return base::writeCompactJSON(base::JSONValue(std::move(body)));
}

base::Result<oauthClient> readRegistrationResponse(
    long status, std::string_view body, const std::vector<std::string>& serverAuthMethods) {
  constexpr std::string_view what = "registration reply";
  // The standard success status is 201, but 200 is taken as well.
  if (status != 201 && status != 200) {
    // The error body is optional help: if it does not parse or has no error code, the bare status
    // is reported. A 400 with only invalid_redirect_uri gives "HTTP 400: invalid_redirect_uri".
    auto object = auth::parseOAuthObject(body, what);
    if (object) {
      auto code = auth::oauthString(*object, "error", what);
      auto description = auth::oauthString(*object, "error_description", what);
      if (code && !code->empty()) {
        if (description && !description->empty()) {
          return base::fail("HTTP %d: %s: %q", status, *code, *description);
        }
        return base::fail("HTTP %d: %s", status, *code);
      }
    }
    return base::fail("HTTP %d", status);
  }
  auto object = auth::parseOAuthObject(body, what);
  if (!object) return std::unexpected(object.error());
  oauthClient client{.registration = "dynamic"};
  auto id = auth::oauthString(*object, "client_id", what, true);
  if (!id) return std::unexpected(id.error());
  client.clientID = std::move(*id);
  auto secret = auth::oauthString(*object, "client_secret", what);
  if (!secret) return std::unexpected(secret.error());
  client.clientSecret = std::move(*secret);
  auto method = auth::oauthString(*object, "token_endpoint_auth_method", what);
  if (!method) return std::unexpected(method.error());
  // Runs after the secret is stored, because the choice depends on it. If the reply names
  // client_secret_post but the server lists only client_secret_basic, the client ends up with
  // basic.
  settleAuthMethod(client, serverAuthMethods, *method);
  return client;
}

base::Result<oauthClient> registerClient(const http::HTTPClient& httpClient,
                                         std::string_view registrationEndpoint,
                                         std::string_view redirectURI,
                                         const std::vector<std::string>& serverAuthMethods) {
  http::HTTPRequest request;
  request.url = std::string(registrationEndpoint);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = registrationRequestBody(redirectURI, "nimbrel-cli");
  // The reply may carry a client secret: it must come from the endpoint the metadata named.
  request.followRedirects = false;
  auto response = http::postHTTP(httpClient, request);
  if (!response) return base::fail("client registration: %w", response.error());
  // Any status other than 200 or 201 that arrives here, a redirect included, becomes an error.
  auto client = readRegistrationResponse(response->status, response->body, serverAuthMethods);
  if (!client) {
    // Names the endpoint, since the reader's own message holds only the status or the parsing
    // problem.
    return base::fail("client registration at %s: %w", registrationEndpoint, client.error());
  }
  return client;
}

}  // namespace nimbrel::auth
