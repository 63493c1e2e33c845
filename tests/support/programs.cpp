/*
 * Searches the PATH folders in order, and checks for the npm package before node, so only the
 * first missing piece is reported.
 */
#include "support/programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace nimbrel::support {

std::string findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // For "/usr/bin:/bin" the first entry spans 0 to 8 and the second 9 to 13; start then becomes
    // 14, past the size, which ends the loop.
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string missingMCPSDK(const std::string& nodeModules) {
  if (!std::filesystem::exists(nodeModules + "/@modelcontextprotocol/sdk")) {
    return "the MCP SDK npm packages are not installed in " + nodeModules +
           "; run scripts/bootstrap --test";
  }
  if (findOnPath("node").empty()) return "node is not on PATH; run scripts/bootstrap --test";
  return "";
}

}  // namespace nimbrel::support
