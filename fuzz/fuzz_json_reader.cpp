// Every reader mode must survive any input; what it accepts must write and read back the same.
// The first write replaces invalid UTF-8 by the \ufffd escape, which reads back as U+FFFD and
// is then written as that character, so the text is compared from the second write on.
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
    auto normalised = parseJSON(writeIndentedJSON(*value), options);
    if (!normalised) abort();
    std::string once = writeIndentedJSON(*normalised);
    auto again = parseJSON(once, options);
    if (!again || writeIndentedJSON(*again) != once) abort();
    std::string compact = writeCompactJSON(*normalised);
    auto fromCompact = parseJSON(compact, options);
    if (!fromCompact || writeCompactJSON(*fromCompact) != compact) abort();
    (void)formatValue(*value);
  }
  return 0;
}
