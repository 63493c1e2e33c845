// tools/list (every page) and tools/call over an MCP session.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "jsonrpc/tool_catalogue.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

inline constexpr int kMaxToolPages = 1000;

base::Result<std::vector<jsonrpc::JSONRPCToolDefinition>> listMCPTools(mcpSession& session);
// With `progress`, the call asks the server for progress notifications.
base::Result<jsonrpc::toolCallResult> callMCPTool(mcpSession& session, std::string_view toolName,
                                                  const base::JSONValue& arguments,
                                                  bool progress = false);

}  // namespace nimbrel::mcp
