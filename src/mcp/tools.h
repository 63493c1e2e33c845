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

// A tool as MCP servers describe it: the gateway's members, and what MCP adds (left empty for
// the gateway's tools).
struct toolDefinition : jsonrpc::JSONRPCToolDefinition {
  std::string title;
  base::JSONValue annotations;   // the server's object; null when absent
  base::JSONValue outputSchema;  // null when absent
};

struct toolResult : jsonrpc::toolCallResult {
  bool isError = false;  // the result said "isError": true
  std::string problem;   // why the result fails the client's own checks; "" when none
};

// The gateway's list and result with nothing MCP added.
std::vector<toolDefinition> asToolDefinitions(std::vector<jsonrpc::JSONRPCToolDefinition> tools);
toolResult asToolResult(jsonrpc::toolCallResult result);
const toolDefinition* findTool(const std::vector<toolDefinition>& tools, std::string_view name);

base::Result<std::vector<toolDefinition>> listMCPTools(mcpSession& session);
// With `progress`, the call asks the server for progress notifications.
base::Result<toolResult> callMCPTool(mcpSession& session, std::string_view toolName,
                                     const base::JSONValue& arguments, bool progress = false);
// The tool's definition, reading only as many pages of the list as it takes to find it;
// nullopt when the list does not name it.
base::Result<std::optional<toolDefinition>> findMCPTool(mcpSession& session,
                                                        std::string_view toolName);

// The check the MCP specification asks of clients: a tool that declares an outputSchema must
// answer a successful call with structuredContent. Says what is wrong; nothing when all is well.
std::optional<std::string> outputSchemaProblem(const toolDefinition& tool,
                                               const toolResult& result);
// Whether the result carries structuredContent (null counts as none).
bool hasStructuredContent(const toolResult& result);

}  // namespace nimbrel::mcp
