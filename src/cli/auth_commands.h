// The auth group: login, status, logout, the help text and the detached login's helper.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Status runAuthLogin(const commandLine& cl, const base::Streams& io);
base::Status runAuthStatus(const commandLine& cl, const base::Streams& io);
base::Status runAuthLogout(const commandLine& cl, const base::Streams& io);
void printAuthHelp(const base::Streams& io);
base::Status runAuthCallbackHelper(const commandLine& cl, const base::Streams& io);

// The same commands for a standard MCP server (--protocol mcp), whose OAuth sign-in is kept in
// the credentials file.
base::Status runMCPAuthLogin(const commandLine& cl, const base::Streams& io);
base::Status runMCPAuthStatus(const commandLine& cl, const base::Streams& io);
base::Status runMCPAuthLogout(const commandLine& cl, const base::Streams& io);

// --callback-addr and --timeout of a login, defaults filled in.
struct callbackWait {
  std::string callbackAddr;
  std::chrono::nanoseconds timeout;
};
base::Result<callbackWait> resolveCallbackWait(const commandLine& cl);

}  // namespace nimbrel::cli
