// Every reader mode must survive any input; what it accepts must write and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/value_format.h"

using namespace nimbrel::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int mode = 0; mode < 4; ++mode) {
    JSONReadOptions options{.keepNumberText = (mode & 1) != 0, .firstValueOnly = (mode & 2) != 0};
    auto value = parseJSON(text, options);
    if (!value) continue;
    std::string once = writeIndentedJSON(*value);
    auto again = parseJSON(once, options);
    if (!again) abort();
    if (writeIndentedJSON(*again) != once) abort();
    std::string compact = writeCompactJSON(*value);
    auto fromCompact = parseJSON(compact, options);
    if (!fromCompact || writeCompactJSON(*fromCompact) != compact) abort();
    (void)formatValue(*value);
  }
  return 0;
}
