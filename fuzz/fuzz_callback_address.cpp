// Splitting the callback address and deriving the callback URL from it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/callback_address.h"
#include "http/host_port.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)http::splitHostPort(text);
  auto url = auth::oauthCallbackURLForAddr(text);
  if (url && (!url->starts_with("http://") || !url->ends_with("/callback"))) abort();
  return 0;
}
