#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace nimbrel::sandbox {

std::string base64URL(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, rounded up: 1 byte gives 2 characters, 2 give 3 and 32 give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // The 8 leftover bits fill one character and part of a second, whose low four bits are zero; no
  // '=' follows.
  if (rest == 1) {
    unsigned n = byte(i) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    unsigned n = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
  }
  return out;
}

std::string randomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // A predictable token would be worse than no sandbox at all.
    std::fputs("nimbrel-sandbox: no random source\n", stderr);
    std::abort();
  }
  return base64URL(raw);
}

std::string challengeForVerifier(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64URL(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool sameText(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever texts of equal length differ, unlike ==, which may
  // stop at the first difference.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isLoopbackCallback(std::string_view uri) {
  for (char c : uri) {
    // Browsers read a backslash as a slash, and control bytes are dropped: both can move
    // the real host away from what is checked here.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == 0x7f) return false;
  }
  std::string_view rest;
  if (base::equalsIgnoreCaseASCII(uri.substr(0, 7), "http://")) {
    rest = uri.substr(7);
  } else if (base::equalsIgnoreCaseASCII(uri.substr(0, 8), "https://")) {
    rest = uri.substr(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // Keeps the brackets, to match "[::1]" below.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // The whole host must match, so localhost.example is refused.
  return host == "127.0.0.1" || base::equalsIgnoreCaseASCII(host, "localhost") || host == "[::1]";
}

namespace {

std::string withoutPort(std::string_view uri) {
  std::size_t start = uri.find("://") + 3;
  std::size_t end = std::min(uri.find_first_of("/?#", start), uri.size());
  std::string_view authority = uri.substr(start, end - start);
  std::size_t close = authority.find(']');  // an IPv6 address holds colons of its own
  std::size_t colon = authority.find(':', close == std::string_view::npos ? 0 : close);
  if (colon == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, start + colon)) + std::string(uri.substr(end));
}

}  // namespace

bool sameRedirectURI(std::string_view listed, std::string_view asked) {
  if (listed == asked) return true;
  if (!isLoopbackCallback(listed) || !isLoopbackCallback(asked)) return false;
  return withoutPort(listed) == withoutPort(asked);
}

// Parameters go before any fragment: adding code=x to /cb?a=1#top gives /cb?a=1&code=x#top.
std::string withQuery(std::string_view uri,
                      const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto hash = uri.find('#');
  std::string_view base = uri.substr(0, hash);
  std::string out(base);
  char sep = base.find('?') == std::string_view::npos ? '?' : '&';
  // A base that already ends in '?' or '&' needs no separator before the first pair; later pairs
  // get '&'.
  if (!base.empty() && (base.back() == '?' || base.back() == '&')) sep = '\0';
  for (const auto& [key, value] : pairs) {
    if (sep != '\0') out += sep;
    out += base::queryEscape(key);
    out += '=';
    out += base::queryEscape(value);
    sep = '&';
  }
  if (hash != std::string_view::npos) out += uri.substr(hash);
  return out;
}

}  // namespace nimbrel::sandbox
