// Randomness, PKCE and the callback address rules of the stand-in portal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::sandbox {

std::string base64URL(std::string_view bytes);  // unpadded
// `bytes` random bytes in unpadded base64url; aborts when the system has no randomness.
std::string randomToken(std::size_t bytes);
// base64url(SHA-256(verifier)), unpadded.
std::string challengeForVerifier(std::string_view verifier);
// Constant-time equality, so a guessed challenge learns nothing from timing.
bool sameText(std::string_view a, std::string_view b);

// Only plain loopback addresses may receive codes: anything else would let a hostile page
// ask the portal to send a user's delivery code to its own host.
bool isLoopbackCallback(std::string_view uri);
// Equal, except that loopback URIs may differ in their port: a native app listens on
// whatever port it gets (RFC 8252 §7.3).
bool sameRedirectURI(std::string_view listed, std::string_view asked);

// The URI with the pairs added to its query (before any fragment).
std::string withQuery(std::string_view uri,
                      const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace nimbrel::sandbox
