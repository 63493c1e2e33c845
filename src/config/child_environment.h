// The environment a local MCP server is started with: never this program's own tokens.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nimbrel::config {

// The variables that carry the gateway's tokens; a child sees them only when its entry sets them.
inline constexpr const char* kTokenVariables[] = {"NIMBREL_BEARER_TOKEN", "NIMBREL_PAT_TOKEN",
                                                  "NIMBREL_PARLEY_CLI_PAT_TOKEN",
                                                  "NIMBREL_BEARER_TOKEN_FILE"};

// For a command typed on the command line: everything this process has, as if the user ran it.
std::vector<std::string> adHocChildEnvironment();
// For a named server: the small set that common MCP clients pass (where set), then the entry's
// own variables, which win.
std::vector<std::string> namedChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& entryEnv);

}  // namespace nimbrel::config
