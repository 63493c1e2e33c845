// A resources/read result and a tool result's binary blocks from arbitrary bytes: JSON first,
// then the contents reader and its base64 decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "base/json_reader.h"
#include "mcp/content_blocks.h"
#include "mcp/resource_contents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Every decoded length follows from the letters: 3 bytes for each 4, less the padding.
  if (auto bytes = nimbrel::base::decodeBase64(input)) {
    if (bytes->size() > input.size()) __builtin_trap();
    auto again = nimbrel::base::decodeBase64(nimbrel::base::base64(*bytes));
    if (!again || *again != *bytes) __builtin_trap();
  }
  auto value = nimbrel::base::parseJSON(input, {.keepNumberText = true});
  if (!value) return 0;
  if (auto contents = nimbrel::mcp::readResourceContents(*value)) {
    for (const auto& content : *contents) {
      if (content.isBlob && !content.text.empty()) __builtin_trap();
    }
  }
  (void)nimbrel::mcp::binaryContents(*value);
  return 0;
}
