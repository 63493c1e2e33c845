// The binary content blocks of a tool result: images, audio and embedded blobs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::mcp {

struct binaryContent {
  std::size_t index = 0;  // its place in the result's `content`
  std::string mimeType;   // "" when the server named none
  std::string bytes;      // decoded
};

// Every image, audio and embedded blob resource in `result.content`, in order; text, links
// and embedded text resources are left out. A block whose base64 does not decode fails,
// naming its index.
base::Result<std::vector<binaryContent>> binaryContents(const base::JSONValue& result);

}  // namespace nimbrel::mcp
