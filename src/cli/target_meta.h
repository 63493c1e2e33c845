// The `meta` members that say which server a document came from and how it was reached.
#pragma once

#include <string>
#include <string_view>

#include "base/json_value.h"
#include "cli/tool_backend.h"

namespace nimbrel::cli {

// Targets named with the newer flags say how they were reached; the gateway's documents keep
// the members they always had.
void addProtocol(base::JSONObject& meta, const toolEndpoint& endpoint);
// Null when the text is empty.
base::JSONValue textOrNull(const std::string& text);
// The meta of a command that only MCP has: group, command, target and token source.
base::JSONObject mcpCommandMeta(const toolEndpoint& endpoint, std::string_view group,
                                std::string_view command);

}  // namespace nimbrel::cli
