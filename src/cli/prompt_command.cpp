/*
 * Reads and runs the prompt commands in two steps. readPromptOptions checks the command line,
 * gathers arguments for a get and resolves the target; runPrompt then acts on the subcommand,
 * where an empty one means a help screen. Results go out as JSON documents on io.out, while help
 * uses the screens from mcp_help. Errors return to the caller instead of being printed here.
 */
#include "cli/prompt_command.h"

#include "base/format.h"
#include "base/text.h"
#include "cli/documents.h"
#include "cli/mcp_help.h"
#include "cli/target_meta.h"
#include "cli/tool_input.h"
#include "mcp/prompts.h"

namespace nimbrel::cli {
namespace {

// `server` is optional: the help screens pass it to receive the server's identity, and the list
// command leaves it null.
base::Result<base::JSONArray> listPrompts(promptOptions& options, const base::Streams& io,
                                          mcp::serverIdentity* server = nullptr) {
  return fromMCP<base::JSONArray>(options.target, io, mcp::listMCPPrompts, server);
}

base::Status showHelp(promptOptions& options, const base::Streams& io) {
  mcp::serverIdentity server;
  // Help for a single prompt also fetches the full list, since the prompt's arguments are read
  // from its list entry.
  auto prompts = listPrompts(options, io, &server);
  if (!prompts) return std::unexpected(prompts.error());
  std::string label = targetLabel(options.target);
  if (options.name.empty()) {
    printPromptGroupHelp(io, label, server, *prompts);
    return {};
  }
  for (const base::JSONValue& item : *prompts) {
    mcp::promptEntry prompt = mcp::describePrompt(item);
    // The match is exact and case-sensitive, and the first of several prompts with the same name
    // is shown.
    if (prompt.name != options.name) continue;
    printPromptHelp(io, label, prompt);
    return {};
  }
  return base::fail("prompt not found: %s. Use `nimbrel-cli prompt --help` to list the prompts",
                    options.name);
}

base::Status getPrompt(promptOptions& options, const base::Streams& io) {
  auto result = fromMCP<jsonrpc::JSONRPCResult>(options.target, io, [&](mcp::mcpSession& session) {
    return mcp::getMCPPrompt(session, options.name, options.arguments);
  });
  if (!result) return std::unexpected(result.error());
  base::JSONObject meta = mcpCommandMeta(options.target, "prompt", "prompt get");
  meta.emplace("prompt_name", options.name);
  printResultDocument(
      io.out, successDocument(base::JSONValue::shared(*result), {{"meta", std::move(meta)}}));
  return {};
}

}  // namespace

base::Result<promptOptions> readPromptOptions(const commandLine& cl, const base::Streams& io) {
  promptOptions options;
  std::string first = cl.args.size() > 1 ? cl.args[1] : "";
  std::string second = cl.args.size() > 2 ? cl.args[2] : "";
  // A bare `prompt` counts as a request for help, like --help or the word "help".
  bool help = hasFlag(cl, "help") || first == "help" || first.empty();
  if (first == "get") {
    if (second.empty() && !help) {
      return base::fail("prompt get needs a prompt name: nimbrel-cli prompt get <name>");
    }
    options.name = second;
    // With --help the subcommand is cleared but the name kept, so `prompt get NAME --help` shows
    // that prompt's help and `prompt get --help` the group screen.
    options.subcommand = help ? "" : "get";
  } else if (first == "list") {
    options.subcommand = help ? "" : "list";
  } else if (!help) {
    // A prompt name alone does not run the prompt; the message points to its help and to `prompt
    // get`.
    return base::fail(
        "unknown prompt command: %s. Use `nimbrel-cli prompt %s --help` to see its arguments, "
        "then `nimbrel-cli prompt get %s --input '<json>'`",
        first, first, first);
  } else if (first != "help") {
    options.name = first;  // `prompt NAME --help`
  }
  if (options.subcommand == "get") {
    // Standard input is read only for a get, so list and help leave it untouched.
    auto stdinText = readStdinIfPresent();
    if (!stdinText) return std::unexpected(stdinText.error());
    auto input = resolveJSONInputSource(cl, *stdinText);
    if (!input) return std::unexpected(input.error());
    // Without supplied input the arguments stay an empty object, which is checked below like the
    // rest.
    if (input->supplied) options.arguments = std::move(input->arguments);
    if (auto checked = mcp::checkPromptArguments(options.arguments); !checked) {
      return std::unexpected(checked.error());
    }
  }
  // Resolving the target comes last, so a bad command line or bad arguments are reported first.
  auto target = resolveToolEndpoint(cl, io, "prompt");
  if (!target) return std::unexpected(target.error());
  options.target = std::move(*target);
  return options;
}

base::Result<int> runPrompt(promptOptions& options, const base::Streams& io) {
  base::Status status;
  if (options.subcommand == "get") {
    status = getPrompt(options, io);
  } else if (options.subcommand == "list") {
    auto prompts = listPrompts(options, io);
    // A failed listing returns at once, before anything is printed; otherwise `status` keeps its
    // initial success value.
    if (!prompts) return std::unexpected(prompts.error());
    printResultDocument(
        io.out,
        successDocument(base::JSONObject{{"prompts", std::move(*prompts)}},
                        {{"meta", mcpCommandMeta(options.target, "prompt", "prompt list")}}));
  } else {
    status = showHelp(options, io);
  }
  if (!status) return std::unexpected(status.error());
  return kExitSuccess;
}

}  // namespace nimbrel::cli
