// Every reader mode must survive any input; what it accepts must write and read back the same.
// The first write replaces invalid UTF-8 by the \ufffd escape, which reads back as U+FFFD and
// is then written as that character, so the text is compared from the second write on.
// Values left unparsed must write exactly as their trees and fail exactly as they do.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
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

  auto tree = parseJSON(text);
  auto source = std::make_shared<const std::string>(text);
  for (std::size_t depth = 0; depth < 3; ++depth) {
    auto lazy = parseJSONLazily(source, depth);
    if (lazy.has_value() != tree.has_value()) abort();
    if (!tree) {
      if (lazy.error().message() != tree.error().message()) abort();
      continue;
    }
    if (writeIndentedJSON(*lazy) != writeIndentedJSON(*tree)) abort();
    if (writeCompactJSON(*lazy) != writeCompactJSON(*tree)) abort();
  }
  return 0;
}
