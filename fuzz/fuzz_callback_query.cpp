// A hostile query must never end a login with success unless it carries the right state and
// a delivery code.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/callback_page.h"
#include "base/text.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string query(reinterpret_cast<const char*>(data), size);
  const std::string state = "Zx9_state-value_0123456789abcdef";
  auto outcome = auth::handleCallback(query, state);
  if (outcome.deliveryCode.has_value() == outcome.error.has_value()) abort();
  if (outcome.deliveryCode) {
    if (base::isBlank(*outcome.deliveryCode) || outcome.page.status != 200) abort();
  } else if (outcome.page.status != 400) {
    abort();
  }
  return 0;
}
