// The tool commands' target read from the command line (URL, --stdio, protocol, timeout, token,
// headers), and the terminal side of talking to it: progress lines and the switch notice.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"
#include "cli/command_line.h"
#include "jsonrpc/tool_catalogue.h"
#include "mcp/client.h"

namespace nimbrel::cli {

using toolEndpoint = mcp::clientTarget;

// --stdio or the URL, --protocol, --timeout, --header and the bearer token, in that order. When
// no flag, variable or file names a token, the stored MCP sign-in for the server is used
// (automatic mode then speaks MCP from the start); MCP needs no token, the gateway's search goes
// on to the settings file. A stdio server gets no token.
// `mcpOnlyGroup` names a command group that only MCP has ("resource", "prompt"): automatic
// then means MCP and --protocol plain fails.
base::Result<toolEndpoint> resolveToolEndpoint(const commandLine& cl, const base::Streams& io,
                                               std::string_view mcpOnlyGroup = "");
// --timeout as `auth login` reads it; blank is the default of 30 s.
base::Result<std::chrono::milliseconds> resolveRequestTimeout(const commandLine& cl);
// What help screens say the tools come from: the URL, or the stdio server.
std::string targetLabel(const toolEndpoint& endpoint);

// `server`, when given, receives what an MCP server said about itself (untouched in plain
// mode).
base::Result<std::vector<mcp::toolDefinition>> listTools(toolEndpoint& endpoint,
                                                         const base::Streams& io,
                                                         mcp::serverIdentity* server = nullptr);
// `work` in one MCP session with the endpoint, with the terminal's notices.
base::Status withMCP(toolEndpoint& endpoint, const base::Streams& io,
                     const std::function<base::Status(mcp::mcpSession&)>& work,
                     mcp::serverIdentity* server = nullptr);
// The same for work that gives a value.
template <class T>
base::Result<T> fromMCP(toolEndpoint& endpoint, const base::Streams& io,
                        const std::function<base::Result<T>(mcp::mcpSession&)>& work,
                        mcp::serverIdentity* server = nullptr) {
  std::optional<T> value;
  auto status = withMCP(
      endpoint, io,
      [&](mcp::mcpSession& session) -> base::Status {
        auto result = work(session);
        if (!result) return std::unexpected(result.error());
        value = std::move(*result);
        return {};
      },
      server);
  if (!status) return std::unexpected(status.error());
  return std::move(*value);
}
base::Result<mcp::toolResult> callTool(toolEndpoint& endpoint, std::string_view toolName,
                                       const base::JSONValue& arguments, const base::Streams& io);

}  // namespace nimbrel::cli
