/*
 * Hashes bytes with OpenSSL's one-shot EVP_Digest, called through pointers looked up at run time
 * in libcrypto.so.3; a failed load or hash comes back as an error.
 */
#include "auth/sha256.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "base/shared_library.h"

namespace nimbrel::auth {
namespace {

struct cryptoLibrary {
  // decltype takes only the type from the header, so this adds no link-time need for libcrypto.
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha256) sha256;
};

base::Result<cryptoLibrary> openCrypto() {
  auto library = base::sharedLibrary::open("libcrypto.so.3");
  if (!library) return std::unexpected(library.error());
  cryptoLibrary api{};
  if (auto s = library->resolve(api.digest, "EVP_Digest"); !s) return std::unexpected(s.error());
  if (auto s = library->resolve(api.sha256, "EVP_sha256"); !s) return std::unexpected(s.error());
  return api;
}

}  // namespace

base::Result<std::string> sha256(std::string_view bytes) {
  // Runs openCrypto once, even with several threads calling; a failure is kept too, so later calls
  // return the same error without retrying.
  static const base::Result<cryptoLibrary> loaded = openCrypto();
  if (!loaded) return std::unexpected(loaded.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (loaded->digest(bytes.data(), bytes.size(), digest, &size, loaded->sha256(), nullptr) != 1) {
    return base::fail("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace nimbrel::auth
