#include "cli/tool_command.h"

#include <utility>

#include "base/format.h"
#include "cli/documents.h"
#include "cli/help_screens.h"
#include "cli/saved_content.h"
#include "cli/target_meta.h"
#include "cli/tool_backend.h"
#include "cli/tool_input.h"
#include "jsonrpc/tool_catalogue.h"

namespace nimbrel::cli {
namespace {

base::Status showToolHelp(const base::Streams& io, toolEndpoint& endpoint,
                          std::string_view toolName) {
  mcp::serverIdentity server;
  auto tools = listTools(endpoint, io, &server);
  if (!tools) return std::unexpected(tools.error());
  if (toolName.empty()) {
    printRemoteToolGroupHelp(io, targetLabel(endpoint), std::move(*tools), server);
    return {};
  }
  const auto* tool = jsonrpc::findJSONRPCTool(*tools, toolName);
  if (tool == nullptr) return base::fail("remote tool not found: %s", toolName);
  printRemoteToolHelp(io, targetLabel(endpoint), *tool);
  return {};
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

base::Result<int> runToolProxy(const commandLine& cl, std::string_view toolName,
                               const base::Streams& io) {
  // Before anything else, so that help and dry runs also fail without a usable token.
  auto endpoint = resolveToolEndpoint(cl, io);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string& url = endpoint->url;
  const config::bearerTokenInfo* token = &endpoint->token;

  if (toolName.empty() || hasFlag(cl, "help")) {
    auto shown = showToolHelp(io, *endpoint, toolName);
    if (!shown) return std::unexpected(shown.error());
    return kExitSuccess;
  }
  std::string saveDir = getFlag(cl, "save-content");
  if (hasFlag(cl, "save-content") && saveDir.empty()) {
    return base::fail("--save-content needs a directory");
  }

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
    return kExitSuccess;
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
                          {"raw_result", resultValue(result->raw)},
                          {"success", true}};
  // The gateway's documents and exit status stay as they always were, whatever the result says.
  bool mcp = endpoint->protocol == config::protocolChoice::mcp;
  if (mcp && !saveDir.empty() && result->raw) {
    auto saved = saveToolContents(*result->raw, saveDir);
    if (!saved) return std::unexpected(saved.error());
    meta.emplace("saved", std::move(*saved));
  }
  bool failed = mcp && (result->isError || !result->problem.empty());
  if (mcp && !result->problem.empty()) doc.emplace("error", result->problem);
  if (failed) doc.insert_or_assign("success", false);
  doc.emplace("meta", std::move(meta));
  printResultDocument(io.out, base::JSONValue(std::move(doc)));
  return failed ? kExitToolFailed : kExitSuccess;
}

}  // namespace nimbrel::cli
