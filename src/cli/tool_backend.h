// Where the tool commands and help screens get tools from: the gateway's plain JSON-RPC, an MCP
// session, or the gateway first with a switch to MCP when the server turns out to speak it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"
#include "cli/command_line.h"
#include "config/bearer_token.h"
#include "config/credentials_file.h"
#include "config/protocol.h"
#include "http/http_client.h"
#include "jsonrpc/tool_catalogue.h"

namespace nimbrel::cli {

struct toolEndpoint {
  std::string url;
  config::protocolChoice protocol = config::protocolChoice::automatic;  // mcp after a switch
  config::bearerTokenInfo token;  // token empty: none found (MCP only)
  http::HTTPClient client{std::chrono::seconds(30)};
  // MCP only: the stored sign-in the token came from, renewed once if the server refuses it.
  std::optional<config::mcpCredential> stored;
  std::string credentialsPath;
};

// --protocol, --timeout and the bearer token, in that order. When no flag, variable or file
// names a token, the stored MCP sign-in for the server is used (automatic mode then speaks MCP
// from the start); MCP needs no token, the gateway's search goes on to the settings file.
base::Result<toolEndpoint> resolveToolEndpoint(const commandLine& cl);
// --timeout as `auth login` reads it; blank is the default of 30 s.
base::Result<std::chrono::milliseconds> resolveRequestTimeout(const commandLine& cl);

base::Result<std::vector<jsonrpc::JSONRPCToolDefinition>> listTools(toolEndpoint& endpoint,
                                                                    const base::Streams& io);
base::Result<jsonrpc::toolCallResult> callTool(toolEndpoint& endpoint, std::string_view toolName,
                                               const base::JSONValue& arguments,
                                               const base::Streams& io);

}  // namespace nimbrel::cli
