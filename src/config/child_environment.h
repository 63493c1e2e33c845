// The environment a local MCP server is started with: never this program's own tokens.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nimbrel::config {

// The variables that carry this program's tokens and secrets. A command typed on the command
// line gets this process's environment less these, and so do the browser opener and the
// detached helper; a named server sees them only when its entry sets them.
inline constexpr const char* kTokenVariables[] = {
    "NIMBREL_BEARER_TOKEN", "NIMBREL_PAT_TOKEN", "NIMBREL_PARLEY_CLI_PAT_TOKEN",
    "NIMBREL_BEARER_TOKEN_FILE", "NIMBREL_MCP_CLIENT_SECRET"};

// For a named server: the small set that common MCP clients pass (where set), then the entry's
// own variables, which win.
std::vector<std::string> namedChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& entryEnv);

}  // namespace nimbrel::config
