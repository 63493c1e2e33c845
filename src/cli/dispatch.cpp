#include "cli/dispatch.h"

#include "base/format.h"
#include "cli/auth_login_command.h"
#include "cli/auth_status_command.h"
#include "cli/callback_helper_command.h"
#include "cli/help_screens.h"
#include "cli/server_list_command.h"
#include "cli/tool_command.h"

namespace nimbrel::cli {

namespace {
constexpr std::string_view kToolHint =
    "Use `nimbrel-cli tool --help` to list MCP tools, then call `nimbrel-cli tool <tool-name> "
    "--input '<json>'`";
}  // namespace

void printVersion(const base::Streams& io) { io.out.write(std::string(cliVersion) + "\n"); }

std::optional<base::Error> deprecatedStaticGroupError(std::string_view group) {
  if (group != "trade" && group != "background") return std::nullopt;
  return base::errorf("nimbrel-cli %s is deprecated. %s", group, kToolHint);
}

base::Status runAuthCommand(std::string_view subcommand, const commandLine& cl,
                            const base::Streams& io) {
  if (subcommand.empty() || subcommand == "help") {
    printAuthHelp(io);
    return {};
  }
  if (subcommand == "login") return runAuthLogin(cl, io);
  if (subcommand == "logout") return runAuthLogout(cl, io);
  if (subcommand == "status") return runAuthStatus(cl, io);
  if (subcommand == "callback-helper") return runAuthCallbackHelper(cl, io);
  return base::fail("unknown auth command: %s", subcommand);
}

base::Status run(const std::vector<std::string>& tokens, const base::Streams& io) {
  commandLine cl = parseArgv(tokens);
  std::string first = cl.args.size() > 0 ? cl.args[0] : "";
  std::string second = cl.args.size() > 1 ? cl.args[1] : "";

  if (hasFlag(cl, "version") || first == "version") {
    printVersion(io);
    return {};
  }
  if (first == "auth") {
    if (hasFlag(cl, "help") || second.empty() || second == "help") {
      printAuthHelp(io);
      return {};
    }
    return runAuthCommand(second, cl, io);
  }
  if (auto retired = deprecatedStaticGroupError(first)) return std::unexpected(*retired);
  if (first == "tool") return runToolProxy(cl, second == "help" ? "" : second, io);
  if (first == "server") return runServerCommand(cl, io);
  if (!first.empty() && first != "help" && !hasFlag(cl, "help"))
    return base::fail("unknown group: %s. %s", first, kToolHint);
  return printMainHelp(cl, io);
}

}  // namespace nimbrel::cli
