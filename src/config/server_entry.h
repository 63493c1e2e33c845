// One MCP server as an MCP client's configuration file names it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::config {

enum class serverTransport { stdio, http, sse };

struct serverEntry {
  std::string name;
  serverTransport transport = serverTransport::stdio;
  std::string command;  // stdio
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in file order
  std::string cwd;                                       // "" = none
  std::string url;                                       // http / sse
  // The url before its variables were expanded: what may be shown, since a variable in a URL
  // is often a key.
  std::string urlAsWritten;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file;           // absolute path of the file it came from
  bool projectLevel = false;  // found from the current folder upwards
  // Project files: the folder holding .mcp.json, or the parent of .cursor / .vscode.
  std::string workspaceFolder;
  std::vector<std::string> shadows;  // files holding later definitions of the same name
};

// "stdio", "http" or "sse".
constexpr std::string_view transportName(serverTransport transport) {
  switch (transport) {
    case serverTransport::stdio:
      return "stdio";
    case serverTransport::http:
      return "http";
    case serverTransport::sse:
      return "sse";
  }
  return "stdio";
}

}  // namespace nimbrel::config
