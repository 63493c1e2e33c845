// nimbrel-sandbox --stdio: the catalogue's tools, with the resources, prompts and tools both MCP
// modes share, as a local MCP server on standard input and output, for the demo and for tests
// that need a stdio server without Node.js.
#pragma once

#include "catalogue.h"
#include "mcp_log.h"
#include "pager.h"

namespace nimbrel::sandbox {

// Answers one JSON-RPC message a line until standard input ends; the exit status. Calls of the
// slow tool wait while later lines are read, so that a cancellation can reach them.
int runStdioServer(const Catalogue& catalogue, const Paging& paging, MCPLog& log);

}  // namespace nimbrel::sandbox
