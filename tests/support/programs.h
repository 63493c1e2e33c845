// Finding the programs some tests need (node, a browser), so those tests can skip without them.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::support {

// The first executable `name` in PATH (/usr/bin:/bin when unset), or "".
std::string findOnPath(std::string_view name);

// Why the tests on the reference MCP SDK cannot run here ("" when they can): its npm packages
// missing from `nodeModules`, or no node on PATH.
std::string missingMCPSDK(const std::string& nodeModules);

}  // namespace nimbrel::support
