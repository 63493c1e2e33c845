// Where tools come from: the gateway's plain JSON-RPC, an MCP session over HTTP or over a stdio
// server, or the gateway first with a switch to MCP when the server turns out to speak it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"
#include "config/bearer_token.h"
#include "config/credentials_file.h"
#include "config/protocol.h"
#include "http/http_client.h"
#include "jsonrpc/tool_catalogue.h"
#include "mcp/elicitation.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace nimbrel::mcp {

// A local server spoken to over its standard input and output.
struct stdioCommand {
  std::string name;  // names it in messages
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value"; unset: ours. Either way less withoutEnv.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> withoutEnv;
  std::string cwd;  // "" = ours
};

// Signs in to the stored entry's server again asking for `scopes`; the new entry, saved in the
// credentials file at `credentialsPath`.
using stepUpSignIn = std::function<base::Result<config::mcpCredential>(
    const config::mcpCredential& stored, const std::vector<std::string>& scopes,
    const std::string& credentialsPath)>;

struct clientTarget {
  std::string url;                      // unused for a stdio target
  std::optional<stdioCommand> command;  // set: a stdio server, always MCP
  bool legacySSE = false;  // MCP over the older HTTP+SSE transport: `url` is its event stream
  config::protocolChoice protocol = config::protocolChoice::automatic;  // mcp after a switch
  config::bearerTokenInfo token;  // token empty: none found (MCP only)
  // Its extraHeaders are the user's, sent on every request to the server.
  http::HTTPClient client{std::chrono::seconds(30)};
  // MCP over HTTP only: the stored sign-in the token came from, renewed once if the server
  // refuses it.
  std::optional<config::mcpCredential> stored;
  std::string credentialsPath;
  // A 403 insufficient_scope on the stored sign-in runs this once and repeats the work; unset,
  // the failure names the sign-in command that asks for the scopes.
  stepUpSignIn stepUp;
  // The named server this target came from ("" when typed out).
  std::string serverName;
  // The URL as it may be shown, when `url` holds expanded variables ("" = url itself).
  std::string displayURL;
  // A stdio server's standard error, shown as it comes; unset: kept for error messages only.
  base::Output* serverStderr = nullptr;
  std::string logLevel;  // asked of MCP servers that log; "" = their default
  // The MCP revision to speak ("" = 2026-07-28 first, then the initialize-based ones).
  std::string protocolVersion;
  // What the first session found, so that later sessions of the command do not search again.
  std::string spokenVersion;
  elicitationPolicy elicitation = elicitationPolicy::none;  // how the server's questions go
  // Set: every request goes to this kept session's keeper, which holds the server open; the
  // fields above that name the server are then filled in from what the keeper says.
  std::string keptSession;
};

struct clientHooks {
  // Progress and log lines from the server; unset: they are dropped and no progress is asked.
  std::function<void(std::string_view line)> onNotice;
  // Automatic mode met an MCP server and switched to MCP.
  std::function<void()> onSwitch;
  // The method of every notification the server sends.
  std::function<void(std::string_view method)> onNotification;
  // After MCP work that succeeded: what the server said about itself.
  std::function<void(const serverIdentity&)> onServer;
};

// A session with the target as its fields describe it, not yet opened (a kept session: its
// keeper connected to). The transports may refer to `target`, which must outlive the session.
base::Result<std::unique_ptr<mcpSession>> openMCPSession(clientTarget& target,
                                                         const clientHooks& hooks);

// Whether the server refused the target's stored token as invalid (a 401 with
// error="invalid_token"), which a renewed sign-in may mend.
bool refusedStoredToken(const clientTarget& target, const base::Error& failure);
// The stored sign-in's tokens swapped for new ones with its refresh token (saved before they
// are used); a failure names the sign-in command.
base::Status renewStoredSignIn(clientTarget& target);

// The stored MCP sign-in for the target's server, renewed first when its token is due. Leaves
// the target untouched when there is none.
base::Status useStoredSignIn(clientTarget& target);

// The gateway's tools carry no MCP members.
base::Result<std::vector<toolDefinition>> listTools(clientTarget& target, const clientHooks& hooks);
// In MCP mode a result without structuredContent is checked against the tool's outputSchema
// (the tool list is read only then); `problem` says what failed.
base::Result<toolResult> callTool(clientTarget& target, std::string_view toolName,
                                  const base::JSONValue& arguments, const clientHooks& hooks);
// `work` in one MCP session with the target, whatever its protocol choice (the commands that
// only MCP has). The stored sign-in is renewed as for tools.
base::Status withMCPSession(clientTarget& target, const clientHooks& hooks,
                            const std::function<base::Status(mcpSession&)>& work);

}  // namespace nimbrel::mcp
