#include "cli/tool_backend.h"

#include <functional>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/tool_command.h"
#include "config/endpoints.h"
#include "mcp/protocol_switch.h"
#include "mcp/session.h"
#include "mcp/tools.h"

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
  return mcp::sessionConfig{
      .url = endpoint.url, .token = endpoint.token.token, .client = endpoint.client};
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
  auto token = endpoint.protocol == protocolChoice::mcp
                   ? config::resolveOptionalBearerTokenForURL(bearerTokenFlagsOf(cl), endpoint.url)
                   : config::resolveBearerTokenForURL(bearerTokenFlagsOf(cl), endpoint.url);
  if (!token) return std::unexpected(token.error());
  endpoint.token = std::move(*token);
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
        noticeDisplay display(io.err);
        auto config = sessionFor(endpoint);
        config.onNotice = display.callback();
        mcp::mcpSession session(std::move(config));
        auto result = mcp::listMCPTools(session);
        session.close();
        return result;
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
        noticeDisplay display(io.err);
        auto config = sessionFor(endpoint);
        config.onNotice = display.callback();
        mcp::mcpSession session(std::move(config));
        auto result = mcp::callMCPTool(session, toolName, arguments, display.enabled());
        session.close();
        return result;
      });
}

}  // namespace nimbrel::cli
