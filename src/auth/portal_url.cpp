/*
 * Builds the address of the /pats page under a configured base URL, with the callback, client ID,
 * state and PKCE challenge as query parameters. A blank required value or an unparsable base comes
 * back as an error, so no half-filled URL is returned.
 */
#include "auth/portal_url.h"

#include <string>

#include "base/format.h"
#include "base/text.h"
#include "http/url.h"

namespace nimbrel::auth {

base::Result<std::string> buildCallbackPATPortalURL(
    std::string_view baseURL, std::string_view callbackURL, std::string_view clientID,
    std::string_view state, std::string_view /*codeVerifier*/, std::string_view codeChallenge) {
  if (base::isBlank(baseURL)) return base::fail("oauth base URL is required");
  if (base::isBlank(callbackURL)) return base::fail("oauth callback URL is required");
  if (base::isBlank(clientID)) return base::fail("oauth client ID is required");
  if (base::isBlank(state)) return base::fail("oauth state is required");
  if (base::isBlank(codeChallenge)) return base::fail("oauth code challenge is required");

  auto url = http::parseURL(base::trimTrailingSlashes(baseURL));
  if (!url) return std::unexpected(url.error());
  url->path = http::joinURLPath(url->path, "/pats");

  // Starts from the base URL's own query, so its parameters are carried along.
  http::formValues query = http::parseQuery(url->rawQuery);
  http::setQueryValue(query, "callback_uri", std::string(callbackURL));
  http::setQueryValue(query, "client_id", std::string(clientID));
  http::setQueryValue(query, "code_challenge", std::string(codeChallenge));
  // S256 declares the challenge to be the base64url SHA-256 of the verifier, so callers pass it
  // already hashed.
  http::setQueryValue(query, "code_challenge_method", "S256");
  http::setQueryValue(query, "state", std::string(state));
  url->rawQuery = http::encodeQuery(query);
  url->hasQuery = true;
  return url->text();
}

}  // namespace nimbrel::auth
