/*
 * Opens MCP sessions for a clientTarget and runs listing, tool calls or caller-given work over
 * plain JSON-RPC or MCP. Control passes from listTools and callTool into withProtocol, which picks
 * the path, then into overMCP, which opens a session, runs the work and repeats it after a renewal
 * or a wider sign-in. The target is the shared state: token, protocol, spoken version and
 * transport found along the way are written back into it, so a later attempt or call starts from
 * them. useStoredSignIn has to run before the listing or call if a stored sign-in is to be used.
 */
#include "mcp/client.h"

#include <algorithm>
#include <memory>

#include "auth/mcp_stored_token.h"
#include "auth/mcp_token_requests.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "config/endpoints.h"
#include "mcp/kept_session_client.h"
#include "mcp/legacy_sse_transport.h"
#include "mcp/protocol_switch.h"
#include "mcp/resource_url.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "mcp/tools.h"
#include "mcp/www_authenticate.h"

namespace nimbrel::mcp {
namespace {

using config::protocolChoice;

// A named server is signed in to by its name and a typed-out one by its URL, so the printed
// command matches how the target was given.
std::string signInCommand(const clientTarget& target) {
  if (!target.serverName.empty()) {
    return base::format("nimbrel-cli auth login --protocol mcp --server %s", target.serverName);
  }
  return base::format("nimbrel-cli auth login --protocol mcp --jsonrpc-url %s", target.url);
}

// The target's requests carry this sign-in's token from now on.
void useCredential(clientTarget& target, config::mcpCredential credential) {
  // The credential is moved in first and the token then read from target.stored, since the
  // parameter is moved-from after this line. The token's source is left as it was.
  target.stored = std::move(credential);
  target.token.token = target.stored->accessToken;
  target.token.credentialHint = config::inferCredentialHint(target.token.token);
}

// Used for the stdio and older SSE sessions, which get a ready transport. The HTTP session at the
// end of openMCPSession repeats the same values in its sessionConfig, so an option added here is
// needed there too.
sessionOptions optionsFor(const clientTarget& target, const clientHooks& hooks) {
  return sessionOptions{.timeout = target.client.timeout,
                        .onNotice = hooks.onNotice,
                        .onNotification = hooks.onNotification,
                        .logLevel = target.logLevel,
                        .protocolVersion = target.protocolVersion,
                        .knownVersion = target.spokenVersion,
                        .elicitation = target.elicitation};
}

// A kept session's keeper says what it holds: the target's documents name that server.
base::Result<std::unique_ptr<mcpSession>> openKeptSession(clientTarget& target,
                                                          const clientHooks& hooks) {
  // Filled in by connectKeptSession and read after the relay is known to be good, so a failed
  // connection leaves the target unchanged.
  keptTarget kept;
  auto relay = connectKeptSession(target.keptSession, target.client.timeout, hooks.onNotice, &kept);
  if (!relay) return std::unexpected(relay.error());
  target.url = kept.url;
  target.serverName = kept.serverName;
  // Only the name is set, for messages. A command being present also makes withProtocol go
  // straight to MCP.
  if (!kept.command.empty()) target.command = stdioCommand{.name = kept.command};
  return std::make_unique<mcpSession>(std::move(*relay));
}

}  // namespace

// The cases are tried in order of precedence: a kept session, a stdio command, the older SSE
// transport, then HTTP with the older transport as fallback.
base::Result<std::unique_ptr<mcpSession>> openMCPSession(clientTarget& target,
                                                         const clientHooks& hooks) {
  // From here a signal is noted, the request cancelled and the session ended before the
  // program goes; before any thread of the transport starts, so that none takes it.
  base::deferInterrupts();
  if (!target.keptSession.empty()) return openKeptSession(target, hooks);
  if (target.command) {
    // Captures the target by reference and is kept in the session's options as `restart`, so it
    // reads the target's fields whenever it runs. This is one reason the target must outlive the
    // session.
    auto start = [&target]() {
      return startStdioServer(stdioServer{.name = target.command->name,
                                          .argv = target.command->argv,
                                          .env = target.command->env,
                                          .withoutEnv = target.command->withoutEnv,
                                          .cwd = target.command->cwd,
                                          .showStderr = target.serverStderr != nullptr,
                                          .stderrSink = target.serverStderr});
    };
    auto link = start();
    if (!link) return std::unexpected(link.error());
    sessionOptions options = optionsFor(target, hooks);
    options.restart = start;
    return std::make_unique<mcpSession>(std::move(*link), std::move(options));
  }
  // Serves two cases: called at once when the target is known to need the older transport, or
  // handed to the HTTP session as its fallback. It reads the token when called, not when created.
  transportFactory older = [&target]() -> base::Result<std::unique_ptr<transport>> {
    return std::make_unique<legacySSETransport>(
        legacySSEConfig{.url = target.url,
                        .token = target.token.token,
                        .tokenBoundToServer = target.stored.has_value(),
                        .client = target.client});
  };
  // Set by the user's configuration or by overMCP after a session ended up on SSE; either way the
  // newer transport is not tried first.
  if (target.legacySSE) {
    auto link = older();
    if (!link) return std::unexpected(link.error());
    return std::make_unique<mcpSession>(std::move(*link), optionsFor(target, hooks));
  }
  return std::make_unique<mcpSession>(sessionConfig{.url = target.url,
                                                    .token = target.token.token,
                                                    .tokenBoundToServer = target.stored.has_value(),
                                                    .client = target.client,
                                                    .onNotice = hooks.onNotice,
                                                    .onNotification = hooks.onNotification,
                                                    .logLevel = target.logLevel,
                                                    .protocolVersion = target.protocolVersion,
                                                    .knownVersion = target.spokenVersion,
                                                    .elicitation = target.elicitation,
                                                    .fallback = older});
}

namespace {

// The granted scopes, then the challenged ones it lacks.
std::vector<std::string> widerScopes(const std::vector<std::string>& granted,
                                     std::string_view challenged) {
  std::vector<std::string> out = granted;
  // Granted "a b" with challenged "b c" gives "a b c": b is found and skipped, c is appended. A
  // scope repeated in the challenge is also added once, because the search covers what was already
  // appended.
  for (std::string& scope : auth::splitScopes(challenged)) {
    if (std::ranges::find(out, scope) == out.end()) out.push_back(std::move(scope));
  }
  return out;
}

// After a 403 insufficient_scope on the stored sign-in: the sign-in asking for more, run or
// named. Only a first step-up is tried; the second refusal is the command's failure.
base::Status stepUp(clientTarget& target, const base::Error& refusal,
                    const bearerChallenge& challenge, bool again) {
  // target.stored must be set; overMCP checks that before calling.
  std::vector<std::string> scopes = widerScopes(target.stored->scopes, challenge.scope);
  const std::string command =
      base::format("%s --scope \"%s\"", signInCommand(target), auth::joinScopes(scopes));
  // Tested before the hook, so a server that keeps refusing cannot cause one sign-in after
  // another.
  if (again) {
    return base::fail("%w; the sign-in with scopes %q still lacks what the server wants", refusal,
                      auth::joinScopes(target.stored->scopes));
  }
  if (!target.stepUp) {
    return base::fail("%w; the server wants scopes the sign-in lacks: sign in again with `%s`",
                      refusal, command);
  }
  auto renewed = target.stepUp(*target.stored, scopes, target.credentialsPath);
  if (!renewed) {
    return base::fail("%w; signing in again for scopes %q failed: %w", refusal,
                      auth::joinScopes(scopes), renewed.error());
  }
  // From here the next session opened by overMCP sends the wider token.
  useCredential(target, std::move(*renewed));
  return {};
}

// One MCP session running `work`. A stored token the server calls invalid is renewed and the
// work done again in a new session, once; one that lacks scopes is signed in again for them,
// once; a server that wants a sign-in the user has not done says which command does it.
template <class T>
base::Result<T> overMCP(clientTarget& target, const clientHooks& hooks,
                        const std::function<base::Result<T>(mcpSession&)>& work) {
  // Each flag permits one repeat, so the loop runs at most three sessions: the first, one after a
  // renewal and one after a step-up, in either order. `work` may therefore run more than once and
  // must tolerate starting over.
  bool renewed = false;
  bool steppedUp = false;
  for (;;) {
    auto session = openMCPSession(target, hooks);
    if (!session) return std::unexpected(session.error());
    auto result = work(**session);
    (*session)->close();
    // What this session found holds for the rest of the command.
    const std::string& spoken = (*session)->server().protocolVersion;
    // Copied into the target because the session ends with this pass. An empty version leaves an
    // earlier finding in place.
    if (!spoken.empty()) target.spokenVersion = spoken;
    // Makes openMCPSession take the older transport directly on the next pass or call.
    if ((*session)->transportKind() == "sse") target.legacySSE = true;
    if (result && hooks.onServer) hooks.onServer((*session)->server());
    if (result) return result;
    const base::HTTPFailure* reply = base::findHTTPFailure(result.error());
    // Failures without an HTTP reply, and statuses other than 401 and 403, go back unchanged;
    // signing in is no answer to them.
    if (reply == nullptr || (reply->status != 401 && reply->status != 403)) return result;
    const std::string* challenge = reply->header("WWW-Authenticate");
    auto bearer = challenge != nullptr ? findBearerChallenge(*challenge) : std::nullopt;
    if (reply->status == 403) {
      // A 403 for another reason, or on a token that did not come from a stored sign-in, is the
      // final result.
      if (!target.stored || !bearer || bearer->error != "insufficient_scope") return result;
      if (auto wider = stepUp(target, result.error(), *bearer, steppedUp); !wider) {
        return std::unexpected(wider.error());
      }
      steppedUp = true;
      continue;
    }
    // Reached for a 401. After one renewal a second invalid_token falls through to the message
    // below instead of renewing again.
    if (!renewed && refusedStoredToken(target, result.error())) {
      if (auto renewal = renewStoredSignIn(target); !renewal) {
        return std::unexpected(renewal.error());
      }
      renewed = true;
      continue;
    }
    // A token the user supplied gets the server's own failure back; the sign-in command is named
    // when there was no token or when the stored one did not do.
    if (target.token.token.empty() || target.stored) {
      return base::fail("%w; sign in with `%s`", result.error(), signInCommand(target));
    }
    return result;
  }
}

// Runs `plain`; on a reply that shows an MCP server in automatic mode, switches for good and
// runs `mcp` instead.
template <class T>
base::Result<T> withProtocol(clientTarget& target, const clientHooks& hooks,
                             const std::function<base::Result<T>()>& plain,
                             const std::function<base::Result<T>()>& overMCP) {
  // `overMCP` here is the parameter, which hides the template of that name above.
  if (target.command || target.protocol == protocolChoice::mcp) return overMCP();
  auto result = plain();
  // With a protocol fixed to something other than automatic, a failure is returned as it is, even
  // if the reply looks like MCP.
  if (result || target.protocol != protocolChoice::automatic || !asksForMCP(result.error())) {
    return result;
  }
  // Stored in the target, so later calls with it skip the plain attempt.
  target.protocol = protocolChoice::mcp;
  // The settings file's PAT is the gateway's alone; a token the user gave (flag, variable,
  // token file) is meant for this URL and stays.
  if (target.token.source == "settings") {
    // With the token empty, a 401 in overMCP leads to the message naming the sign-in command.
    target.token.token.clear();
    target.token.source.clear();
    target.token.credentialHint.clear();
  }
  if (hooks.onSwitch) hooks.onSwitch();
  return overMCP();
}

}  // namespace

bool refusedStoredToken(const clientTarget& target, const base::Error& failure) {
  const base::HTTPFailure* reply = base::findHTTPFailure(failure);
  if (!target.stored || reply == nullptr || reply->status != 401) return false;
  const std::string* challenge = reply->header("WWW-Authenticate");
  auto bearer = challenge != nullptr ? findBearerChallenge(*challenge) : std::nullopt;
  return bearer && bearer->error == "invalid_token";
}

base::Status renewStoredSignIn(clientTarget& target) {
  if (!target.stored) return base::fail("no stored sign-in to renew");
  // On failure the target keeps its old credential, as useCredential runs only after a successful
  // refresh.
  auto renewed = auth::refreshStoredToken(http::defaultHTTPClient(), target.credentialsPath,
                                          *target.stored, base::unixSecondsNow());
  if (!renewed) return std::unexpected(renewed.error());
  useCredential(target, std::move(*renewed));
  return {};
}

base::Status useStoredSignIn(clientTarget& target) {
  auto server = canonicalResourceURL(target.url);
  if (!server) return {};  // no server has an entry under a URL that is not one
  target.credentialsPath = config::credentialsPathForSettings(config::resolveSettingsPath());
  auto stored = config::loadMCPCredential(target.credentialsPath, *server);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  // Moved in before the token is built, which reads target.stored. The source "credentials" also
  // keeps withProtocol from clearing this token on a switch, as it does for "settings".
  target.stored = std::move(**stored);
  target.token = config::bearerTokenInfo{
      .token = target.stored->accessToken,
      .source = "credentials",
      .credentialHint = config::inferCredentialHint(target.stored->accessToken),
  };
  // Comes last because renewStoredSignIn needs both target.stored and target.credentialsPath. If
  // renewal fails, the target still holds the old sign-in.
  if (auth::storedTokenDue(*target.stored, base::unixSecondsNow())) {
    return renewStoredSignIn(target);
  }
  return {};
}

base::Result<std::vector<toolDefinition>> listTools(clientTarget& target,
                                                    const clientHooks& hooks) {
  using tools = std::vector<toolDefinition>;
  return withProtocol<tools>(
      target, hooks,
      [&]() -> base::Result<tools> {
        auto listed =
            jsonrpc::listJSONRPCToolsWithClient(target.client, target.url, target.token.token);
        if (!listed) return std::unexpected(listed.error());
        return asToolDefinitions(std::move(*listed));
      },
      [&]() -> base::Result<tools> {
        return overMCP<tools>(target, hooks,
                              [](mcpSession& session) { return listMCPTools(session); });
      });
}

base::Result<toolResult> callTool(clientTarget& target, std::string_view toolName,
                                  const base::JSONValue& arguments, const clientHooks& hooks) {
  return withProtocol<toolResult>(
      target, hooks,
      [&]() -> base::Result<toolResult> {
        auto called = jsonrpc::callJSONRPCToolWithClient(target.client, target.url,
                                                         target.token.token, toolName, arguments);
        if (!called) return std::unexpected(called.error());
        return asToolResult(std::move(*called));
      },
      [&]() -> base::Result<toolResult> {
        return overMCP<toolResult>(
            target, hooks, [&](mcpSession& session) -> base::Result<toolResult> {
              auto call = callMCPTool(session, toolName, arguments, bool(hooks.onNotice));
              // A failed call, a tool error or a result with structured content needs no schema
              // check, which saves reading the tool list.
              if (!call || call->isError || hasStructuredContent(*call)) return call;
              // Only the list says whether the tool promised structured content.
              auto tool = findMCPTool(session, toolName);
              if (!tool || !*tool) return call;  // the check is the client's extra; the call stands
              // An empty `problem` means that the check found nothing to report.
              call->problem = outputSchemaProblem(**tool, *call).value_or("");
              return call;
            });
      });
}

base::Status withMCPSession(clientTarget& target, const clientHooks& hooks,
                            const std::function<base::Status(mcpSession&)>& work) {
  // Bypasses withProtocol, so target.protocol is neither consulted nor changed and onSwitch is not
  // called.
  return overMCP<void>(target, hooks, work);
}

}  // namespace nimbrel::mcp
