// Reads one element of a tools/list reply into a JSONRPCToolDefinition: unknown members are
// ignored, null counts as absent, names match without regard to letter case, and a member of
// the wrong kind makes the whole record unreadable.
#pragma once

#include "base/error.h"
#include "base/json_value.h"
#include "jsonrpc/tool_catalogue.h"

namespace nimbrel::jsonrpc {

// The error names the member that failed, e.g. "inputSchema.properties.side.type: expected a
// string, found an array".
base::Result<JSONRPCToolDefinition> readJSONRPCToolDefinition(const base::JSONValue& value);
// A schema object alone, by the same rules (an MCP tool's outputSchema).
base::Result<JSONSchema> readJSONSchema(const base::JSONValue& value);

}  // namespace nimbrel::jsonrpc
