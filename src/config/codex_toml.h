// The [mcp_servers.NAME] tables of a Codex CLI config.toml.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/server_entry.h"

namespace nimbrel::config {

// Entries in the order their names first appear; only name and the fields the file sets are
// filled. Errors name `path` (and the line and column of a syntax error).
base::Result<std::vector<serverEntry>> readCodexServers(std::string_view text,
                                                        std::string_view path);

}  // namespace nimbrel::config
