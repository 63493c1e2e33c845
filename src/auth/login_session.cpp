#include "auth/login_session.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace nimbrel::auth {
namespace {

std::string base64URL(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 8 + 5) / 6);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t left = size - i; left > 0) {
    unsigned v = data[i] << 16;
    if (left == 2) v |= data[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string openSSLErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "random source failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<std::string> randomOAuthString(int byteCount) {
  if (byteCount <= 0) return base::fail("oauth random string length must be positive");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(byteCount));
  if (RAND_bytes(bytes.data(), byteCount) != 1) {
    return base::fail("generate oauth random string: %w", base::Error(openSSLErrorText()));
  }
  return base64URL(bytes.data(), bytes.size());
}

std::string oauthCodeChallengeForVerifier(std::string_view codeVerifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of a broken library.
  EVP_Digest(codeVerifier.data(), codeVerifier.size(), digest, &size, EVP_sha256(), nullptr);
  return base64URL(digest, size);
}

base::Result<oauthLoginSession> newOAuthLoginSession() {
  auto state = randomOAuthString(24);
  if (!state) return std::unexpected(state.error());
  auto verifier = randomOAuthString(64);
  if (!verifier) return std::unexpected(verifier.error());
  oauthLoginSession session;
  session.state = std::move(*state);
  session.codeChallenge = oauthCodeChallengeForVerifier(*verifier);
  session.codeVerifier = std::move(*verifier);
  return session;
}

}  // namespace nimbrel::auth
