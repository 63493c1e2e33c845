// Where MCP clients keep their server lists on Linux, and how each file's entries read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/server_entry.h"

namespace nimbrel::config {

struct serverSearch {
  std::string explicitFile;  // --servers-file / NIMBREL_SERVERS_FILE: when set, only this file
  std::string currentDir;    // absolute
  std::string home;          // $HOME
  std::string settingsPath;  // our settings file; our own mcp_servers.json sits beside it
};

// Where a file keeps its entries.
enum class serverFileLayout {
  mcpServers,  // {"mcpServers": {NAME: entry}}
  servers,     // {"servers": {NAME: entry}}
  eitherKey,   // mcpServers, then servers: a file named by the user
  claudeCode,  // projects["<current folder>"].mcpServers, then mcpServers
  codexTOML,   // [mcp_servers.NAME]
};

struct serverFile {
  std::string path;  // absolute
  serverFileLayout layout = serverFileLayout::mcpServers;
  bool projectLevel = false;
  std::string workspaceFolder;  // project files
  // Project files: the name looked for in every folder upwards; of the files with the same
  // name only the nearest one that exists counts.
  std::string nearestOf;
};

// Every file that may be consulted, in precedence order, each with how to read it. Project
// files appear once per folder from currentDir up to the root; the caller keeps the nearest
// existing one of each name.
std::vector<serverFile> serverFilesFor(const serverSearch& search);

// Parses one file's text into entries, in the file's order, with no variables expanded. A name
// may repeat (a Claude Code project entry and a top-level one); the first one counts. Disabled
// entries are left out. Errors name the file, and the line and column of a syntax error.
base::Result<std::vector<serverEntry>> readServerFile(const serverFile& file, std::string_view text,
                                                      std::string_view currentDir);

}  // namespace nimbrel::config
