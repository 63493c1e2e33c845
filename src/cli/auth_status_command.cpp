// The small auth commands: status, logout and the group's help.
#include "cli/auth_status_command.h"

#include <string>

#include "base/format.h"
#include "base/json_value.h"
#include "cli/documents.h"
#include "cli/mcp_auth_commands.h"
#include "config/endpoints.h"
#include "config/protocol.h"
#include "config/settings_file.h"

namespace nimbrel::cli {

// The protocol is resolved before anything is read, because the MCP sign-in reports from its own
// credentials file: with mcp the whole command line goes to runMCPAuthStatus, which prints its own
// document. Otherwise the settings path, which --file can choose, is what gets read.
base::Status runAuthStatus(const commandLine& cl, const base::Streams& io) {
  auto protocol = config::resolveProtocol(getFlag(cl, "protocol"));
  if (!protocol) return std::unexpected(protocol.error());
  if (*protocol == config::protocolChoice::mcp) return runMCPAuthStatus(cl, io);
  std::string settingsPath = config::resolveAuthSettingsPath(getFlag(cl, "file"));
  auto status = config::readOAuthStatus(settingsPath);
  if (!status) return base::fail("failed to read auth status: %w", status.error());
  printResultDocument(io.out, successDocument(std::move(*status)));
  return {};
}

// Picks the protocol the same way runAuthStatus does, so a logout acts on the login that status
// with the same flags reports on.
base::Status runAuthLogout(const commandLine& cl, const base::Streams& io) {
  auto protocol = config::resolveProtocol(getFlag(cl, "protocol"));
  if (!protocol) return std::unexpected(protocol.error());
  if (*protocol == config::protocolChoice::mcp) return runMCPAuthLogout(cl, io);
  std::string settingsPath = config::resolveAuthSettingsPath(getFlag(cl, "file"));
  // A failed logout returns here, before the document below, so "logged_in": false is printed only
  // after logoutOAuth has succeeded.
  if (auto done = config::logoutOAuth(settingsPath); !done) {
    return base::fail("failed to logout: %w", done.error());
  }
  printResultDocument(io.out, successDocument(base::JSONObject{
                                  {"logged_in", false},
                                  {"settings_path", settingsPath},
                              }));
  return {};
}

// Fixed text that needs no server, unlike the main help with its remote tool list. Dispatch
// reaches it for a bare auth, for auth help and for --help. The callback-helper subcommand, which
// the launcher starts, is not listed.
void printAuthHelp(const base::Streams& io) {
  io.out.write(
      "nimbrel-cli auth\n"
      "\n"
      "Manage Nimbrel OAuth PAT login without requiring parley-cli.\n"
      "\n"
      "Usage:\n"
      "  nimbrel-cli auth login [--gateway-env prod|dev] [--file <path>] [--client-id tarnwick] "
      "[--timeout 90s] [--callback-addr 127.0.0.1:3000] [--detach] [--open]\n"
      "  nimbrel-cli auth status [--file <path>]\n"
      "  nimbrel-cli auth logout [--file <path>]\n"
      "\n"
      "Environment:\n"
      "  NIMBREL_OAUTH_BASE_URL       Optional OAuth Portal base URL override\n"
      "  NIMBREL_OAUTH_CLIENT_ID      Optional OAuth client ID override\n"
      "  NIMBREL_SETTINGS_PATH        Optional settings path override\n"
      "  NIMBREL_PARLEY_CLI_SETTINGS_PATH  Compatibility settings path override\n");
}

}  // namespace nimbrel::cli
