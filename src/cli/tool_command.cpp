#include "cli/tool_command.h"

#include <utility>

#include "base/format.h"
#include "cli/documents.h"
#include "cli/help_screens.h"
#include "cli/tool_backend.h"
#include "cli/tool_input.h"
#include "jsonrpc/tool_catalogue.h"

namespace nimbrel::cli {
namespace {

base::Status showToolHelp(const base::Streams& io, toolEndpoint& endpoint,
                          std::string_view toolName) {
  auto tools = listTools(endpoint, io);
  if (!tools) return std::unexpected(tools.error());
  if (toolName.empty()) {
    printRemoteToolGroupHelp(io, targetLabel(endpoint), std::move(*tools));
    return {};
  }
  const auto* tool = jsonrpc::findJSONRPCTool(*tools, toolName);
  if (tool == nullptr) return base::fail("remote tool not found: %s", toolName);
  printRemoteToolHelp(io, targetLabel(endpoint), *tool);
  return {};
}

// Null when no token was found (MCP servers may need none).
base::JSONValue textOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  return base::JSONValue(text);
}

// Targets named with the newer flags say how they were reached; the others' documents stay as
// they always were.
void addProtocol(base::JSONObject& meta, const toolEndpoint& endpoint) {
  if (endpoint.protocol == config::protocolChoice::mcp) meta.emplace("protocol", "mcp");
  if (endpoint.command || !endpoint.serverName.empty()) {
    meta.emplace("transport", endpoint.command ? "stdio" : "http");
  }
  if (!endpoint.serverName.empty()) meta.emplace("server", endpoint.serverName);
  // Not the gateway: no gateway environment, and a stdio server has no URL.
  if (endpoint.command || !endpoint.serverName.empty()) {
    meta.insert_or_assign("gateway_env", nullptr);
  }
  if (endpoint.command) meta.insert_or_assign("jsonrpc_url", nullptr);
  if (!endpoint.displayURL.empty()) meta.insert_or_assign("jsonrpc_url", endpoint.displayURL);
}

// A view, not a copy: a result can be tens of megabytes.
base::JSONValue resultValue(const jsonrpc::JSONRPCResult& result) {
  if (!result) return nullptr;
  return base::JSONValue::shared(result);
}

}  // namespace

config::bearerTokenFlags bearerTokenFlagsOf(const commandLine& cl) {
  return {getFlag(cl, "gateway-env"), getFlag(cl, "bearer-token"),
          getFlag(cl, "bearer-token-file")};
}

base::Status runToolProxy(const commandLine& cl, std::string_view toolName,
                          const base::Streams& io) {
  // Before anything else, so that help and dry runs also fail without a usable token.
  auto endpoint = resolveToolEndpoint(cl, io);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string& url = endpoint->url;
  const config::bearerTokenInfo* token = &endpoint->token;

  if (toolName.empty() || hasFlag(cl, "help")) return showToolHelp(io, *endpoint, toolName);

  auto stdinText = readStdinIfPresent();
  if (!stdinText) return std::unexpected(stdinText.error());
  auto input = resolveJSONInputSource(cl, *stdinText);
  if (!input) return std::unexpected(input.error());
  if (!input->supplied) {
    return base::fail(
        "missing input. Pass --input '<json>', --input-file <path>, or pipe JSON on stdin.");
  }

  std::string name(toolName);
  if (hasFlag(cl, "dry-run")) {
    base::JSONObject meta = {{"command", name},
                             {"gateway_env", token->gatewayEnv},
                             {"group", "tool"},
                             {"jsonrpc_url", url},
                             {"tool_name", name}};
    addProtocol(meta, *endpoint);
    base::JSONObject doc = {{"data", base::JSONObject{{"arguments", std::move(input->arguments)}}},
                            {"dry_run", true},
                            {"meta", std::move(meta)},
                            {"success", true}};
    printResultDocument(io.out, base::JSONValue(std::move(doc)));
    return {};
  }

  auto result = callTool(*endpoint, toolName, input->arguments, io);
  if (!result) return std::unexpected(result.error());
  base::JSONObject meta = {{"auth_settings_path", nullptr},
                           {"bearer_token_file", nullptr},
                           {"command", name},
                           {"credential_hint", textOrNull(token->credentialHint)},
                           {"gateway_env", token->gatewayEnv},
                           {"group", "tool"},
                           {"jsonrpc_url", url},
                           {"token_source", textOrNull(token->source)},
                           {"tool_name", name}};
  addProtocol(meta, *endpoint);
  base::JSONObject doc = {{"data", resultValue(result->structured)},
                          {"meta", std::move(meta)},
                          {"raw_result", resultValue(result->raw)},
                          {"success", true}};
  printResultDocument(io.out, base::JSONValue(std::move(doc)));
  return {};
}

}  // namespace nimbrel::cli
