// A login's random state and PKCE pair.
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
base::Result<std::string> oauthCodeChallengeForVerifier(std::string_view codeVerifier);

}  // namespace nimbrel::auth
