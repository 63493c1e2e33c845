#include <string>

#include "auth/login_session.h"
#include "auth/url.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbrel::auth {

base::Result<std::string> buildCallbackPATPortalURL(
    std::string_view baseURL, std::string_view callbackURL, std::string_view clientID,
    std::string_view state, std::string_view /*codeVerifier*/, std::string_view codeChallenge) {
  if (base::isBlank(baseURL)) return base::fail("oauth base URL is required");
  if (base::isBlank(callbackURL)) return base::fail("oauth callback URL is required");
  if (base::isBlank(clientID)) return base::fail("oauth client ID is required");
  if (base::isBlank(state)) return base::fail("oauth state is required");
  if (base::isBlank(codeChallenge)) return base::fail("oauth code challenge is required");

  auto url = parseURL(trimTrailingSlashes(baseURL));
  if (!url) return std::unexpected(url.error());
  url->path = joinURLPath(url->path, "/pats");

  formValues query = parseQuery(url->rawQuery);
  setQueryValue(query, "callback_uri", std::string(callbackURL));
  setQueryValue(query, "client_id", std::string(clientID));
  setQueryValue(query, "code_challenge", std::string(codeChallenge));
  setQueryValue(query, "code_challenge_method", "S256");
  setQueryValue(query, "state", std::string(state));
  url->rawQuery = encodeQuery(query);
  url->hasQuery = true;
  return url->text();
}

}  // namespace nimbrel::auth
