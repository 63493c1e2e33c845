// A 401's WWW-Authenticate header is whatever the server sends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/www_authenticate.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto challenges = mcp::parseWWWAuthenticate(text);
  auto bearer = mcp::findBearerChallenge(text);
  // Both readers must agree on whether a Bearer challenge is there.
  if (!challenges && bearer) std::abort();
  return 0;
}
