// A token endpoint's reply is read whatever it holds; errors must never echo it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/mcp_token_requests.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (long status : {200L, 400L}) {
    auto tokens = auth::readTokenResponse(status, text);
    if (tokens && tokens->accessToken.empty()) std::abort();
  }
  return 0;
}
