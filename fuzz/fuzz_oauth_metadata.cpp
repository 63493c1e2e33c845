// Metadata and registration replies come from servers found through a 401.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/client_registration.h"
#include "mcp/oauth_metadata.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes go through both metadata readers and through registration's success and refusal
  // statuses. Results are dropped, so only a crash or a sanitizer report counts as a failure.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)mcp::readProtectedResourceMetadata(text);
  (void)mcp::readAuthorizationServerMetadata(text);
  (void)auth::readRegistrationResponse(201, text, {"client_secret_post"});
  (void)auth::readRegistrationResponse(400, text, {});
  return 0;
}
