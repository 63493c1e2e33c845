// prompts/list (every page) and prompts/get.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "jsonrpc/jsonrpc_call.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

struct promptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct promptEntry {
  std::string name;
  std::string title;
  std::string description;
  std::vector<promptArgument> arguments;
};

base::Result<base::JSONArray> listMCPPrompts(mcpSession& session);
// `arguments` as promptArguments checked it.
base::Result<jsonrpc::JSONRPCResult> getMCPPrompt(mcpSession& session, std::string_view name,
                                                  const base::JSONValue& arguments);

// Prompt arguments are strings in MCP: an object whose every value is one, or the error naming
// the first that is not.
base::Status checkPromptArguments(const base::JSONValue& arguments);
// Lenient: members of the wrong kind read as absent.
promptEntry describePrompt(const base::JSONValue& item);

}  // namespace nimbrel::mcp
