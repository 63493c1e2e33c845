// Whether a failed gateway call met a standard MCP server, so that the command is worth running
// again as an MCP session.
#pragma once

#include "base/error.h"

namespace nimbrel::mcp {

// Read from the failure's HTTP reply: 406, or 400 with one of the reference SDK's "no
// session" messages or a 2026-07-28 header or version error.
bool asksForMCP(const base::Error& plainFailure);

}  // namespace nimbrel::mcp
