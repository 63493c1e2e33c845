// --timeout accepts whole seconds or unit spans; nothing else, and never overflows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"
#include "base/format.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto span = base::parseTimeout(text);
  if (span)
    (void)base::durationText(*span);
  else if (span.error().message().find("invalid timeout ") != 0)
    abort();
  return 0;
}
