// A login's random state and PKCE pair, the portal URL, and opening it in a browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::auth {

struct oauthLoginSession {
  std::string state;          // 24 random bytes, unpadded base64url (32 chars)
  std::string codeVerifier;   // 64 random bytes, unpadded base64url (86 chars); a secret
  std::string codeChallenge;  // base64url(SHA-256(verifier)), 43 chars
};

base::Result<oauthLoginSession> newOAuthLoginSession();
base::Result<std::string> randomOAuthString(int byteCount);
std::string oauthCodeChallengeForVerifier(std::string_view codeVerifier);
base::Result<std::string> buildCallbackPATPortalURL(
    std::string_view baseURL, std::string_view callbackURL, std::string_view clientID,
    std::string_view state, std::string_view codeVerifier, std::string_view codeChallenge);

}  // namespace nimbrel::auth
