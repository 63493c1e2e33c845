// The tool group: call one remote tool, or show the live help.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"
#include "cli/command_line.h"
#include "cli/tool_backend.h"
#include "config/bearer_token.h"

namespace nimbrel::cli {

config::bearerTokenFlags bearerTokenFlagsOf(const commandLine& cl);

struct toolOptions {
  toolEndpoint target;
  std::string toolName;  // "" for the group's help
  bool help = false;
  base::JSONValue arguments;  // a call's, numbers kept as typed
  bool dryRun = false;
  std::string saveDir;  // --save-content; "" saves nothing
};

// In the order the flags were always checked: the target, then (unless help is asked) the
// input.
base::Result<toolOptions> readToolOptions(const commandLine& cl, std::string_view toolName,
                                          const base::Streams& io);
// The exit status on success: 2 when an MCP tool reported failure (its document is printed).
base::Result<int> runTool(toolOptions& options, const base::Streams& io);

}  // namespace nimbrel::cli
