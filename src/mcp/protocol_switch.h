// Whether a failed gateway call met a standard MCP server, so that the command is worth running
// again as an MCP session.
#pragma once

#include <string_view>

#include "base/error.h"

namespace nimbrel::mcp {

// HTTP 406, or HTTP 400 with one of the reference SDK's "no session" messages.
bool asksForMCP(const base::Error& plainFailure, std::string_view url);

}  // namespace nimbrel::mcp
