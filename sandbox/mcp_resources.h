// The MCP modes' resources: a few small notes, a note template and one huge blob.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json_value.h"
#include "mcp_library.h"

namespace nimbrel::sandbox {

base::JSONArray resourceDefinitions();
base::JSONArray resourceTemplateDefinitions();

// The answer to resources/read: a message, or a streamed one for the huge blob.
LibraryReply readResource(const base::JSONValue& id, const base::JSONValue& params);

// The read result of a blob of `bytes` bytes where byte i is i % 256, written in pieces so that
// neither the bytes nor their base64 text are ever held whole.
bool writeBlobRead(const base::JSONValue& id, std::string_view uri, std::string_view mimeType,
                   std::size_t bytes, const PieceSink& sink);

}  // namespace nimbrel::sandbox
