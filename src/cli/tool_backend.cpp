#include "cli/tool_backend.h"

#include <functional>

#include "auth/mcp_stored_token.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/tool_command.h"
#include "config/endpoints.h"
#include "mcp/protocol_switch.h"
#include "mcp/resource_url.h"
#include "mcp/session.h"
#include "mcp/tools.h"
#include "mcp/www_authenticate.h"

namespace nimbrel::cli {
namespace {

using config::protocolChoice;

// One line on the terminal that each notice overwrites; cleared before anything else is printed.
class noticeDisplay {
 public:
  explicit noticeDisplay(base::Output& err) : err_(err) {}
  noticeDisplay(const noticeDisplay&) = delete;
  noticeDisplay& operator=(const noticeDisplay&) = delete;
  ~noticeDisplay() {
    if (shown_) err_.write("\r\x1b[K");
  }
  std::function<void(std::string_view)> callback() {
    if (!err_.isTerminal()) return {};
    return [this](std::string_view line) {
      shown_ = true;
      err_.write("\r\x1b[K" + std::string(line));
    };
  }
  bool enabled() const { return err_.isTerminal(); }

 private:
  base::Output& err_;
  bool shown_ = false;
};

mcp::sessionConfig sessionFor(const toolEndpoint& endpoint) {
  return mcp::sessionConfig{.url = endpoint.url,
                            .token = endpoint.token.token,
                            .tokenBoundToServer = endpoint.stored.has_value(),
                            .client = endpoint.client};
}

std::string signInCommand(std::string_view url) {
  return base::format("nimbrel-cli auth login --protocol mcp --jsonrpc-url %s", url);
}

// Swaps the stored sign-in's tokens for new ones (saved before they are used).
base::Status renewStoredToken(toolEndpoint& endpoint) {
  auto renewed = auth::refreshStoredToken(http::defaultHTTPClient(), endpoint.credentialsPath,
                                          *endpoint.stored, base::unixSecondsNow());
  if (!renewed) return std::unexpected(renewed.error());
  endpoint.stored = std::move(*renewed);
  endpoint.token.token = endpoint.stored->accessToken;
  endpoint.token.credentialHint = config::inferCredentialHint(endpoint.token.token);
  return {};
}

// The stored sign-in for the endpoint's server, renewed first when its token is due.
base::Status useStoredSignIn(toolEndpoint& endpoint) {
  auto server = mcp::canonicalResourceURL(endpoint.url);
  if (!server) return {};  // no server has an entry under a URL that is not one
  endpoint.credentialsPath = config::credentialsPathForSettings(config::resolveSettingsPath());
  auto stored = config::loadMCPCredential(endpoint.credentialsPath, *server);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  endpoint.stored = std::move(**stored);
  endpoint.token = config::bearerTokenInfo{
      .token = endpoint.stored->accessToken,
      .source = "credentials",
      .credentialHint = config::inferCredentialHint(endpoint.stored->accessToken),
  };
  if (auth::storedTokenDue(*endpoint.stored, base::unixSecondsNow())) {
    return renewStoredToken(endpoint);
  }
  return {};
}

// One MCP session running `work`. A stored token the server calls invalid is renewed and the
// work done again in a new session, once; a server that wants a sign-in the user has not
// done says which command does it.
template <class T>
base::Result<T> overMCP(toolEndpoint& endpoint, const base::Streams& io,
                        const std::function<base::Result<T>(mcp::mcpSession&, bool)>& work) {
  for (bool renewed = false;; renewed = true) {
    noticeDisplay display(io.err);
    auto config = sessionFor(endpoint);
    config.onNotice = display.callback();
    mcp::mcpSession session(std::move(config));
    auto result = work(session, display.enabled());
    session.close();
    const auto& challenge = session.unauthorizedChallenge();
    if (result || !challenge) return result;
    auto bearer = mcp::findBearerChallenge(*challenge);
    bool invalidToken = bearer && bearer->error == "invalid_token";
    if (endpoint.stored && invalidToken && !renewed) {
      if (auto renewal = renewStoredToken(endpoint); !renewal) {
        return std::unexpected(renewal.error());
      }
      continue;
    }
    if (endpoint.token.token.empty() || endpoint.stored) {
      return base::fail("%w; sign in with `%s`", result.error(), signInCommand(endpoint.url));
    }
    return result;
  }
}

// Runs `plain`; on a reply that shows an MCP server in automatic mode, switches for good and
// runs `mcp` instead.
template <class T>
base::Result<T> withProtocol(toolEndpoint& endpoint, const base::Streams& io,
                             const std::function<base::Result<T>()>& plain,
                             const std::function<base::Result<T>()>& overMCP) {
  if (endpoint.protocol == protocolChoice::mcp) return overMCP();
  auto result = plain();
  if (result || endpoint.protocol != protocolChoice::automatic ||
      !mcp::asksForMCP(result.error(), endpoint.url)) {
    return result;
  }
  endpoint.protocol = protocolChoice::mcp;
  if (io.err.isTerminal()) {
    io.err.write(base::format(
        "%s is a standard MCP server; switching to MCP (--protocol mcp skips the first request)\n",
        endpoint.url));
  }
  return overMCP();
}

}  // namespace

base::Result<std::chrono::milliseconds> resolveRequestTimeout(const commandLine& cl) {
  std::string text = base::trim(getFlag(cl, "timeout"));
  if (text.empty()) return std::chrono::seconds(30);
  auto span = base::parseTimeout(text);
  if (!span) return std::unexpected(span.error());
  // A limit of zero would fail every request before it is sent.
  if (span->count() <= 0) return base::fail("invalid timeout %q: must be greater than zero", text);
  return std::chrono::ceil<std::chrono::milliseconds>(*span);
}

base::Result<toolEndpoint> resolveToolEndpoint(const commandLine& cl) {
  toolEndpoint endpoint;
  endpoint.url = config::resolveJSONRPCURL(getFlag(cl, "jsonrpc-url"));
  auto protocol = config::resolveProtocol(getFlag(cl, "protocol"));
  if (!protocol) return std::unexpected(protocol.error());
  endpoint.protocol = *protocol;
  auto timeout = resolveRequestTimeout(cl);
  if (!timeout) return std::unexpected(timeout.error());
  endpoint.client.timeout = *timeout;
  if (endpoint.protocol == protocolChoice::plain) {
    auto token = config::resolveBearerTokenForURL(bearerTokenFlagsOf(cl), endpoint.url);
    if (!token) return std::unexpected(token.error());
    endpoint.token = std::move(*token);
    return endpoint;
  }
  auto token = config::resolveOptionalBearerTokenForURL(bearerTokenFlagsOf(cl), endpoint.url);
  if (!token) return std::unexpected(token.error());
  endpoint.token = std::move(*token);
  if (!endpoint.token.token.empty()) return endpoint;
  auto stored = useStoredSignIn(endpoint);
  if (endpoint.protocol == protocolChoice::mcp) {
    if (!stored) return std::unexpected(stored.error());
    return endpoint;
  }
  // Automatic: a server the user signed in to with MCP is one. Otherwise, and when the
  // credentials file cannot be read, the gateway's search goes on to the settings file as it
  // always did.
  if (stored && endpoint.stored) {
    endpoint.protocol = protocolChoice::mcp;
    return endpoint;
  }
  auto pat = config::resolveBearerTokenForURL(bearerTokenFlagsOf(cl), endpoint.url);
  if (!pat) return std::unexpected(pat.error());
  endpoint.token = std::move(*pat);
  return endpoint;
}

base::Result<std::vector<jsonrpc::JSONRPCToolDefinition>> listTools(toolEndpoint& endpoint,
                                                                    const base::Streams& io) {
  using tools = std::vector<jsonrpc::JSONRPCToolDefinition>;
  return withProtocol<tools>(
      endpoint, io,
      [&] {
        return jsonrpc::listJSONRPCToolsWithClient(endpoint.client, endpoint.url,
                                                   endpoint.token.token);
      },
      [&]() -> base::Result<tools> {
        return overMCP<tools>(endpoint, io, [](mcp::mcpSession& session, bool) {
          return mcp::listMCPTools(session);
        });
      });
}

base::Result<jsonrpc::toolCallResult> callTool(toolEndpoint& endpoint, std::string_view toolName,
                                               const base::JSONValue& arguments,
                                               const base::Streams& io) {
  return withProtocol<jsonrpc::toolCallResult>(
      endpoint, io,
      [&] {
        return jsonrpc::callJSONRPCToolWithClient(endpoint.client, endpoint.url,
                                                  endpoint.token.token, toolName, arguments);
      },
      [&]() -> base::Result<jsonrpc::toolCallResult> {
        return overMCP<jsonrpc::toolCallResult>(
            endpoint, io, [&](mcp::mcpSession& session, bool showProgress) {
              return mcp::callMCPTool(session, toolName, arguments, showProgress);
            });
      });
}

}  // namespace nimbrel::cli
