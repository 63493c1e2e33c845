/*
 * Builds the authorization URL of an OAuth sign-in, sends the two token grants and turns the
 * server's replies into a tokenSet or an error. Each grant fills a form and passes it to
 * postTokenRequest, which has tokenEndpointRequest add the client's identity and encode the body,
 * posts it, and gives status and body to readTokenResponse. Nothing is kept between calls: state,
 * code verifier and tokens come in as arguments or go out in the result. Failures travel back the
 * same way and gain context in postTokenRequest.
 */
#include "auth/mcp_token_requests.h"

#include "auth/oauth_json.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbrel::auth {

using http::encodeQuery;
using http::formValues;
using http::setQueryValue;

namespace {

// The OAuth error of a refused request, as "invalid_grant: description".
std::string oauthErrorText(std::string_view body) {
  // An unreadable body gives "" rather than an error of its own, so an HTML page from a gateway
  // leaves the caller with just the HTTP status to report.
  auto object = parseOAuthObject(body, "error reply");
  if (!object) return "";
  auto code = oauthString(*object, "error", "error reply");
  if (!code || code->empty()) return "";
  // A description of the wrong kind is dropped, since the error code alone is still worth
  // reporting.
  auto description = oauthString(*object, "error_description", "error reply");
  if (!description || description->empty()) return *code;
  // Quoting escapes control characters in the server's text, so a description with a line break
  // stays on one line of the message.
  return *code + ": " + base::quote(*description);
}

base::Result<tokenSet> postTokenRequest(const http::HTTPClient& httpClient,
                                        std::string_view tokenEndpoint, const oauthClient& client,
                                        formValues params) {
  auto response =
      http::postHTTP(httpClient, tokenEndpointRequest(tokenEndpoint, client, std::move(params)));
  // The endpoint is left out here because a transport error already names the URL; errors from the
  // reply do not, so the next failure adds it.
  if (!response) return base::fail("token request: %w", response.error());
  auto tokens = readTokenResponse(response->status, response->body);
  if (!tokens) return base::fail("token request to %s: %w", tokenEndpoint, tokens.error());
  return tokens;
}

}  // namespace

std::vector<std::string> splitScopes(std::string_view text) {
  std::vector<std::string> out;
  // Runs of spaces produce empty pieces: "read  write" splits into "read", "" and "write", and the
  // middle one is dropped. Empty text therefore gives an empty list, not a list with one empty
  // scope.
  for (std::string& scope : base::split(text, ' ')) {
    if (!scope.empty()) out.push_back(std::move(scope));
  }
  return out;
}

std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

base::Result<std::string> buildAuthorizationURL(const authorizationRequest& request) {
  auto url = http::parseURL(request.authorizationEndpoint);
  if (!url) return std::unexpected(url.error());
  if (url->hasFragment) {
    return base::fail("authorization endpoint %q must not have a fragment",
                      request.authorizationEndpoint);
  }
  // Starting from the endpoint's own query keeps parameters such as tenant=t1. Ours are set
  // afterwards and replace any of the same name, so an endpoint that carries state=evil cannot
  // override the caller's state.
  formValues query = http::parseQuery(url->rawQuery);
  setQueryValue(query, "response_type", "code");
  setQueryValue(query, "client_id", request.clientID);
  setQueryValue(query, "redirect_uri", request.redirectURI);
  setQueryValue(query, "code_challenge", request.codeChallenge);
  setQueryValue(query, "code_challenge_method", "S256");
  setQueryValue(query, "state", request.state);
  setQueryValue(query, "resource", request.resource);
  // Without scopes the parameter is left out rather than sent empty.
  if (!request.scopes.empty()) setQueryValue(query, "scope", joinScopes(request.scopes));
  url->rawQuery = encodeQuery(query);
  // An endpoint that came without a query has one now, so the flag has to follow rawQuery.
  url->hasQuery = true;
  return url->text();
}

base::Result<tokenSet> readTokenResponse(long status, std::string_view body) {
  // Only 200 counts as success; even another 2xx status fails here, before the body is searched
  // for a token.
  if (status != 200) {
    std::string error = oauthErrorText(body);
    if (error.empty()) return base::fail("HTTP %d", status);
    return base::fail("HTTP %d: %s", status, error);
  }
  constexpr std::string_view what = "token reply";
  auto object = parseOAuthObject(body, what);
  if (!object) return std::unexpected(object.error());
  tokenSet out;
  // The one required member: a missing, null or empty access token fails the whole reply, while
  // the members below may be absent.
  auto access = oauthString(*object, "access_token", what, true);
  if (!access) return std::unexpected(access.error());
  out.accessToken = std::move(*access);
  auto type = oauthString(*object, "token_type", what);
  if (!type) return std::unexpected(type.error());
  // An absent type passes as Bearer and case is ignored, so "bearer" is accepted. A type such as
  // "DPoP" is refused because its tokens cannot be presented as plain bearer tokens.
  if (!type->empty() && !base::equalsIgnoreCaseASCII(*type, "Bearer")) {
    return base::fail("%s has token type %q, not Bearer", what, *type);
  }
  auto refresh = oauthString(*object, "refresh_token", what);
  if (!refresh) return std::unexpected(refresh.error());
  out.refreshToken = std::move(*refresh);
  // An absent lifetime stays an empty optional, which is different from 0. The value is relative
  // to the reply, so a caller that wants a point in time must add its own clock reading.
  auto expires = oauthSeconds(*object, "expires_in", what);
  if (!expires) return std::unexpected(expires.error());
  out.expiresIn = *expires;
  auto scope = oauthString(*object, "scope", what);
  if (!scope) return std::unexpected(scope.error());
  out.scopes = splitScopes(*scope);
  return out;
}

http::HTTPRequest tokenEndpointRequest(std::string_view tokenEndpoint, const oauthClient& client,
                                       formValues params) {
  http::HTTPRequest request;
  request.url = std::string(tokenEndpoint);
  // The form can hold the code, the verifier, the refresh token or the secret, so it must not
  // follow a redirect to another address. The redirect status then reaches readTokenResponse and
  // fails as not 200.
  request.followRedirects = false;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  // The ID goes either into the header or into the form, not both. A secret method with an empty
  // secret falls through to the other branch and sends client_id alone, as a public client does.
  if (client.authMethod == "client_secret_basic" && !client.clientSecret.empty()) {
    // RFC 6749 §2.3.1: both halves are form-encoded before they are joined.
    request.headers.emplace_back("Authorization",
                                 "Basic " + base::base64(base::queryEscape(client.clientID) + ":" +
                                                         base::queryEscape(client.clientSecret)));
  } else {
    setQueryValue(params, "client_id", client.clientID);
    if (client.authMethod == "client_secret_post" && !client.clientSecret.empty()) {
      setQueryValue(params, "client_secret", client.clientSecret);
    }
  }
  // Encoding comes last because the branch above may still add client members to the form.
  request.body = encodeQuery(params);
  return request;
}

base::Result<tokenSet> requestTokenWithCode(const http::HTTPClient& httpClient,
                                            std::string_view tokenEndpoint,
                                            const oauthClient& client, std::string_view code,
                                            std::string_view redirectURI,
                                            std::string_view codeVerifier,
                                            std::string_view resource) {
  formValues params;
  setQueryValue(params, "grant_type", "authorization_code");
  setQueryValue(params, "code", std::string(code));
  // The server compares this with the redirect URI of the authorization request, so both must be
  // the same text. Likewise the verifier must be the one whose S256 hash was sent as
  // code_challenge.
  setQueryValue(params, "redirect_uri", std::string(redirectURI));
  setQueryValue(params, "code_verifier", std::string(codeVerifier));
  if (!resource.empty()) setQueryValue(params, "resource", std::string(resource));
  return postTokenRequest(httpClient, tokenEndpoint, client, std::move(params));
}

base::Result<tokenSet> refreshAccessToken(const http::HTTPClient& httpClient,
                                          std::string_view tokenEndpoint, const oauthClient& client,
                                          std::string_view refreshToken,
                                          std::string_view resource) {
  // Checked before the form is built, so a missing refresh token costs no network call.
  if (refreshToken.empty()) return base::fail("no refresh token is stored");
  formValues params;
  setQueryValue(params, "grant_type", "refresh_token");
  setQueryValue(params, "refresh_token", std::string(refreshToken));
  if (!resource.empty()) setQueryValue(params, "resource", std::string(resource));
  return postTokenRequest(httpClient, tokenEndpoint, client, std::move(params));
}

}  // namespace nimbrel::auth
