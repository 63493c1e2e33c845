#include "cli/dispatch.h"

#include "base/format.h"
#include "cli/auth_login_command.h"
#include "cli/auth_status_command.h"
#include "cli/callback_helper_command.h"
#include "cli/documents.h"
#include "cli/help_screens.h"
#include "cli/prompt_command.h"
#include "cli/resource_command.h"
#include "cli/server_list_command.h"
#include "cli/session_command.h"
#include "cli/tool_command.h"

namespace nimbrel::cli {

namespace {
constexpr std::string_view kToolHint =
    "Use `nimbrel-cli tool --help` to list MCP tools, then call `nimbrel-cli tool <tool-name> "
    "--input '<json>'`";

// Lifts a command that only succeeds or fails into the exit status form. The tool, resource and
// prompt groups skip it because their run functions return a status of their own.
base::Result<int> statusOf(base::Status status) {
  if (!status) return std::unexpected(status.error());
  return kExitSuccess;
}

base::Result<int> runAuthGroup(const commandLine& cl, const base::Streams& io) {
  std::string second = cl.args.size() > 1 ? cl.args[1] : "";
  // Help wins over the subcommand, so "auth login --help" prints the screen and starts no login.
  if (hasFlag(cl, "help") || second.empty() || second == "help") {
    printAuthHelp(io);
    return kExitSuccess;
  }
  return statusOf(runAuthCommand(second, cl, io));
}

base::Result<int> runToolGroup(const commandLine& cl, const base::Streams& io) {
  std::string second = cl.args.size() > 1 ? cl.args[1] : "";
  // "tool help" is read as if no tool had been named, so a tool called help cannot be reached by
  // that word.
  auto options = readToolOptions(cl, second == "help" ? "" : second, io);
  if (!options) return std::unexpected(options.error());
  return runTool(*options, io);
}

base::Result<int> runResourceGroup(const commandLine& cl, const base::Streams& io) {
  auto options = readResourceOptions(cl, io);
  if (!options) return std::unexpected(options.error());
  return runResource(*options, io);
}

base::Result<int> runPromptGroup(const commandLine& cl, const base::Streams& io) {
  auto options = readPromptOptions(cl, io);
  if (!options) return std::unexpected(options.error());
  return runPrompt(*options, io);
}

base::Result<int> runServerGroup(const commandLine& cl, const base::Streams& io) {
  auto options = readServerListOptions(cl);
  if (!options) return std::unexpected(options.error());
  return statusOf(runServerList(*options, io));
}

struct group {
  std::string_view name;
  base::Result<int> (*run)(const commandLine&, const base::Streams&);
};

// Every command group, by its first word.
constexpr group kGroups[] = {
    {"auth", runAuthGroup},     {"tool", runToolGroup},     {"resource", runResourceGroup},
    {"prompt", runPromptGroup}, {"server", runServerGroup}, {"session", runSessionGroup},
};

}  // namespace

void printVersion(const base::Streams& io) { io.out.write(std::string(cliVersion) + "\n"); }

std::optional<base::Error> deprecatedStaticGroupError(std::string_view group) {
  if (group != "trade" && group != "background") return std::nullopt;
  return base::errorf("nimbrel-cli %s is deprecated. %s", group, kToolHint);
}

base::Status runAuthCommand(std::string_view subcommand, const commandLine& cl,
                            const base::Streams& io) {
  // Checked here as well as in runAuthGroup because this function is declared in the header and
  // can be called without going through the group.
  if (subcommand.empty() || subcommand == "help") {
    printAuthHelp(io);
    return {};
  }
  static constexpr std::pair<std::string_view,
                             base::Status (*)(const commandLine&, const base::Streams&)>
      kAuthCommands[] = {{"login", runAuthLogin},
                         {"logout", runAuthLogout},
                         {"status", runAuthStatus},
                         {"callback-helper", runAuthCallbackHelper}};
  for (const auto& [name, command] : kAuthCommands) {
    if (name == subcommand) return command(cl, io);
  }
  return base::fail("unknown auth command: %s", subcommand);
}

base::Result<int> run(const std::vector<std::string>& tokens, const base::Streams& io) {
  commandLine cl = parseArgv(tokens);
  std::string first = cl.args.size() > 0 ? cl.args[0] : "";

  // Tested before the groups, so "tool x --version" prints the version and never calls the tool.
  if (hasFlag(cl, "version") || first == "version") {
    printVersion(io);
    return kExitSuccess;
  }
  for (const group& g : kGroups) {
    if (g.name == first) return g.run(cl, io);
  }
  // Comes before the unknown-group check so that a retired word gets its own message, even when
  // --help is given.
  if (auto retired = deprecatedStaticGroupError(first)) return std::unexpected(*retired);
  // An unknown word fails on its own, but "foo --help" falls through to the main help.
  if (!first.empty() && first != "help" && !hasFlag(cl, "help"))
    return base::fail("unknown group: %s. %s", first, kToolHint);
  return statusOf(printMainHelp(cl, io));
}

}  // namespace nimbrel::cli
