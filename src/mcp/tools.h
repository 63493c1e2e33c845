// tools/list (every page) and tools/call over an MCP session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "jsonrpc/tool_catalogue.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

base::Result<std::vector<jsonrpc::JSONRPCToolDefinition>> listMCPTools(mcpSession& session);
// With `progress`, the call asks the server for progress notifications.
base::Result<jsonrpc::toolCallResult> callMCPTool(mcpSession& session, std::string_view toolName,
                                                  const base::JSONValue& arguments,
                                                  bool progress = false);

// The check the MCP specification asks of clients: a tool that declares an outputSchema must
// answer a successful call with structuredContent. Says what is wrong; nothing when all is well.
std::optional<std::string> outputSchemaProblem(const jsonrpc::JSONRPCToolDefinition& tool,
                                               const jsonrpc::toolCallResult& result);

}  // namespace nimbrel::mcp
