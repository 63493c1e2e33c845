// Servers by name (--server, NIMBREL_SERVER) from the server lists of the common MCP clients.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/command_line.h"
#include "config/server_entry.h"
#include "config/server_files.h"
#include "mcp/client.h"

namespace nimbrel::cli {

// The name asked for: --server, else NIMBREL_SERVER unless --stdio or --jsonrpc-url names a
// server on the line; "" when none.
std::string serverNameOf(const commandLine& cl);
// --servers-file or NIMBREL_SERVERS_FILE, the current folder, HOME and the settings path.
base::Result<config::serverSearch> serverSearchOf(const commandLine& cl);
// The entry for `name`, expanded.
base::Result<config::serverEntry> findNamedServer(const commandLine& cl, const std::string& name);

// Fills `target` for the named server: a stdio command with the clients' small environment, or
// an MCP URL with the entry's headers. The token: the entry's own Authorization header, else
// --bearer-token or --bearer-token-file, else the stored MCP sign-in; never the gateway's.
base::Status useNamedServer(const commandLine& cl, const std::string& name,
                            mcp::clientTarget& target);

}  // namespace nimbrel::cli
