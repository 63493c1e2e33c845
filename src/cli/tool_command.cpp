/*
 * Runs one remote tool for the command line, or prints help built from the tools the endpoint
 * lists. readToolOptions turns the flags into a toolOptions, settling the target first, and
 * runTool takes that object and shows help, echoes the request as a dry run, or makes the call. A
 * failure before the tool has answered comes back as an error; after that, the printed document
 * and the exit status carry the outcome. A dry run moves the arguments out of the options, so use
 * one toolOptions for one run.
 */
#include "cli/tool_command.h"

#include <utility>

#include "base/files.h"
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

// The whole list is fetched even for one tool, since the name is looked up in it. An empty name
// prints the group's help, an unknown one is an error.
base::Status showToolHelp(const base::Streams& io, toolEndpoint& endpoint,
                          std::string_view toolName) {
  mcp::serverIdentity server;
  auto tools = listTools(endpoint, io, &server);
  if (!tools) return std::unexpected(tools.error());
  if (toolName.empty()) {
    printRemoteToolGroupHelp(io, targetLabel(endpoint), std::move(*tools), server);
    return {};
  }
  const auto* tool = mcp::findTool(*tools, toolName);
  if (tool == nullptr) return base::fail("remote tool not found: %s", toolName);
  printRemoteToolHelp(io, targetLabel(endpoint), *tool);
  return {};
}

// A view, not a copy: a result can be tens of megabytes.
base::JSONValue resultValue(const jsonrpc::JSONRPCResult& result) {
  // An absent result becomes JSON null, so raw_result stays in the document.
  if (!result) return nullptr;
  return base::JSONValue::shared(result);
}

}  // namespace

// The initialiser is positional and all three members are strings: swapping two would still
// compile and send a token where a path belongs.
config::bearerTokenFlags bearerTokenFlagsOf(const commandLine& cl) {
  return {getFlag(cl, "gateway-env"), getFlag(cl, "bearer-token"),
          getFlag(cl, "bearer-token-file")};
}

base::Result<toolOptions> readToolOptions(const commandLine& cl, std::string_view toolName,
                                          const base::Streams& io) {
  toolOptions options;
  // Before anything else, so that help and dry runs also fail without a usable token.
  auto endpoint = resolveToolEndpoint(cl, io);
  if (!endpoint) return std::unexpected(endpoint.error());
  options.target = std::move(*endpoint);
  options.toolName = toolName;
  options.help = toolName.empty() || hasFlag(cl, "help");
  // Help stops here, before standard input is touched, so it needs no arguments and does not wait
  // on an open pipe.
  if (options.help) return options;

  options.saveDir = getFlag(cl, "save-content");
  // An empty saveDir means "save nothing", so a flag given with an empty value is refused here
  // instead of being silently ignored.
  if (hasFlag(cl, "save-content") && options.saveDir.empty()) {
    return base::fail("--save-content needs a directory");
  }
  // Standard input is read even when --input is given, because the resolver has to see every
  // source to refuse two at once.
  auto stdinText = readStdinIfPresent();
  if (!stdinText) return std::unexpected(stdinText.error());
  auto input = resolveJSONInputSource(cl, *stdinText);
  if (!input) return std::unexpected(input.error());
  if (!input->supplied) {
    return base::fail(
        "missing input. Pass --input '<json>', --input-file <path>, or pipe JSON on stdin.");
  }
  options.arguments = std::move(input->arguments);
  options.dryRun = hasFlag(cl, "dry-run");
  return options;
}

base::Result<int> runTool(toolOptions& options, const base::Streams& io) {
  // References, not copies: callTool takes the endpoint as non-const, so what it changes there
  // shows in the metadata built after the call.
  toolEndpoint& endpoint = options.target;
  const std::string& url = endpoint.url;
  const config::bearerTokenInfo& token = endpoint.token;
  const std::string& name = options.toolName;
  if (options.help) {
    auto shown = showToolHelp(io, endpoint, name);
    if (!shown) return std::unexpected(shown.error());
    return kExitSuccess;
  }
  if (options.dryRun) {
    base::JSONObject meta = {{"command", name},
                             {"gateway_env", token.gatewayEnv},
                             {"group", "tool"},
                             {"jsonrpc_url", url},
                             {"tool_name", name}};
    addProtocol(meta, endpoint);
    printResultDocument(
        io.out, successDocument(base::JSONObject{{"arguments", std::move(options.arguments)}},
                                {{"dry_run", true}, {"meta", std::move(meta)}}));
    return kExitSuccess;
  }

  // Before the call: a folder that cannot be made fails while the tool has not yet run.
  if (!options.saveDir.empty() && endpoint.protocol == config::protocolChoice::mcp) {
    if (auto made = base::makeDirectories(options.saveDir); !made) {
      return base::fail("--save-content: %w", made.error());
    }
  }
  auto result = callTool(endpoint, name, options.arguments, io);
  if (!result) return std::unexpected(result.error());
  base::JSONObject meta = {{"auth_settings_path", nullptr},
                           {"bearer_token_file", nullptr},
                           {"command", name},
                           {"credential_hint", textOrNull(token.credentialHint)},
                           {"gateway_env", token.gatewayEnv},
                           {"group", "tool"},
                           {"jsonrpc_url", url},
                           {"token_source", textOrNull(token.source)},
                           {"tool_name", name}};
  addProtocol(meta, endpoint);
  // The gateway's documents and exit status stay as they always were, whatever the result says.
  bool mcp = endpoint.protocol == config::protocolChoice::mcp;
  base::JSONObject members = {{"raw_result", resultValue(result->raw)}};
  std::string error = mcp ? result->problem : "";
  bool saveFailed = false;
  if (mcp && !options.saveDir.empty() && result->raw) {
    base::JSONArray saved;
    if (auto status = saveToolContents(*result->raw, options.saveDir, saved); !status) {
      // The tool has run: its result is printed all the same, with what did reach the disk.
      saveFailed = true;
      // A failed save replaces the result's own problem text as the document's error.
      error = status.error().message();
    }
    // This has to come before meta is moved into members.
    meta.emplace("saved", std::move(saved));
  }
  members.emplace("meta", std::move(meta));
  if (!error.empty()) members.emplace("error", error);
  // Without MCP both halves are false, so the status is success. With MCP, isError alone gives
  // kExitToolFailed, while a failed save gives kExitFailure, even if the tool failed too.
  bool failed = saveFailed || (mcp && (result->isError || !result->problem.empty()));
  printResultDocument(io.out,
                      resultDocument(resultValue(result->structured), std::move(members), !failed));
  if (saveFailed) return kExitFailure;
  return failed ? kExitToolFailed : kExitSuccess;
}

}  // namespace nimbrel::cli
