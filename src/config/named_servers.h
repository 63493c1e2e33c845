// Servers by name across every MCP client's files: the first definition of a name wins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/server_entry.h"
#include "config/server_files.h"
#include "config/server_variables.h"

namespace nimbrel::config {

// A file's text, or nullopt when there is no such file.
using fileReader = std::function<base::Result<std::optional<std::string>>(const std::string& path)>;

// Reads from disk; a path that does not exist (or runs through something not a folder) is
// missing, any other failure is an error.
base::Result<std::optional<std::string>> readServerFileFromDisk(const std::string& path);

// Every entry of every file in precedence order, first definitions only, each with `shadows`
// filled; nothing is expanded. A malformed or unreadable file fails naming it; a missing one is
// skipped, except a file named by the user.
base::Result<std::vector<serverEntry>> listServerEntries(
    const serverSearch& search, const fileReader& read = readServerFileFromDisk);

// The entry named `name`, expanded (`shadows` stays empty). Files are read only as far as
// needed: up to the one that defines the name, and past it only to check a project-level entry.
// Such an entry may not replace a user-level entry (from mcp_servers.json or a client's user
// file) of the same name with another command and arguments or URL, unless the file was named
// by the user. An unknown name fails listing the names there are.
base::Result<serverEntry> findServerEntry(const serverSearch& search, std::string_view name,
                                          const fileReader& read = readServerFileFromDisk,
                                          const envLookup& env = processEnvironment);

}  // namespace nimbrel::config
