#include "cli/tool_command.h"

#include <utility>

#include "base/format.h"
#include "cli/documents.h"
#include "cli/help_screens.h"
#include "config/bearer_token.h"
#include "config/endpoints.h"
#include "jsonrpc/tool_catalogue.h"

namespace nimbrel::cli {
namespace {

base::Status showToolHelp(const base::Streams& io, const std::string& url,
                          const config::bearerTokenInfo& token, std::string_view toolName) {
  auto tools = jsonrpc::listJSONRPCTools(url, token.token);
  if (!tools) return std::unexpected(tools.error());
  if (toolName.empty()) {
    printRemoteToolGroupHelp(io, url, std::move(*tools));
    return {};
  }
  const auto* tool = jsonrpc::findJSONRPCTool(*tools, toolName);
  if (tool == nullptr) return base::fail("remote tool not found: %s", toolName);
  printRemoteToolHelp(io, url, *tool);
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

base::Status runToolProxy(const commandLine& cl, std::string_view toolName,
                          const base::Streams& io) {
  std::string url = config::resolveJSONRPCURL(getFlag(cl, "jsonrpc-url"));
  // Before anything else, so that help and dry runs also fail without a usable token.
  auto token = config::resolveBearerTokenForURL(bearerTokenFlagsOf(cl), url);
  if (!token) return std::unexpected(token.error());

  if (toolName.empty() || hasFlag(cl, "help")) return showToolHelp(io, url, *token, toolName);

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
    base::JSONObject doc = {{"data", base::JSONObject{{"arguments", std::move(input->arguments)}}},
                            {"dry_run", true},
                            {"meta", std::move(meta)},
                            {"success", true}};
    printResultDocument(io.out, base::JSONValue(std::move(doc)));
    return {};
  }

  auto result = jsonrpc::callJSONRPCTool(url, token->token, toolName, input->arguments);
  if (!result) return std::unexpected(result.error());
  base::JSONObject meta = {{"auth_settings_path", nullptr},
                           {"bearer_token_file", nullptr},
                           {"command", name},
                           {"credential_hint", token->credentialHint},
                           {"gateway_env", token->gatewayEnv},
                           {"group", "tool"},
                           {"jsonrpc_url", url},
                           {"token_source", token->source},
                           {"tool_name", name}};
  base::JSONObject doc = {{"data", resultValue(result->structured)},
                          {"meta", std::move(meta)},
                          {"raw_result", resultValue(result->raw)},
                          {"success", true}};
  printResultDocument(io.out, base::JSONValue(std::move(doc)));
  return {};
}

}  // namespace nimbrel::cli
