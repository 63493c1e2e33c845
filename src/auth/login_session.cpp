/*
 * Draws random bytes from the kernel and turns them into the URL-ready strings of one OAuth login.
 * A session takes two separate draws, one for the state and one for the verifier, then hashes the
 * verifier into the challenge. The first step that fails ends the build, so the caller gets a
 * complete session or an error.
 */
#include "auth/login_session.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "auth/sha256.h"
#include "base/base64.h"
#include "base/format.h"

namespace nimbrel::auth {

base::Result<std::string> randomOAuthString(int byteCount) {
  if (byteCount <= 0) return base::fail("oauth random string length must be positive");
  std::string bytes(static_cast<std::size_t>(byteCount), '\0');
  // The kernel's generator; requests of up to 256 bytes are never cut short once it is seeded.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    // A signal cut the call off with nothing copied; done is unchanged, so the same request is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::fail("generate oauth random string: %w",
                        base::Error(std::strerror(errno), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return base::base64URL(bytes);
}

base::Result<std::string> oauthCodeChallengeForVerifier(std::string_view codeVerifier) {
  auto digest = sha256(codeVerifier);
  if (!digest) return std::unexpected(digest.error());
  return base::base64URL(*digest);
}

base::Result<oauthLoginSession> newOAuthLoginSession() {
  auto state = randomOAuthString(24);
  if (!state) return std::unexpected(state.error());
  auto verifier = randomOAuthString(64);
  if (!verifier) return std::unexpected(verifier.error());
  oauthLoginSession session;
  session.state = std::move(*state);
  // Hashes the encoded text, not the 64 raw bytes, and has to run before the verifier is moved out
  // below.
  auto challenge = oauthCodeChallengeForVerifier(*verifier);
  if (!challenge) return std::unexpected(challenge.error());
  session.codeChallenge = std::move(*challenge);
  session.codeVerifier = std::move(*verifier);
  return session;
}

}  // namespace nimbrel::auth
