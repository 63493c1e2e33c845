// The prompt group: list and get on an MCP server, and the help screens.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"
#include "cli/command_line.h"
#include "cli/tool_backend.h"

namespace nimbrel::cli {

struct promptOptions {
  toolEndpoint target;
  std::string subcommand;                          // "list", "get"; "" for a help screen
  std::string name;                                // get, or the prompt whose help is asked
  base::JSONValue arguments = base::JSONObject{};  // get: every value a string
};

base::Result<promptOptions> readPromptOptions(const commandLine& cl, const base::Streams& io);
// The exit status on success.
base::Result<int> runPrompt(promptOptions& options, const base::Streams& io);

}  // namespace nimbrel::cli
