// auth login, status and logout for a standard MCP server (--protocol mcp), whose OAuth
// sign-in is kept in the credentials file.
#pragma once

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Status runMCPAuthLogin(const commandLine& cl, const base::Streams& io);
base::Status runMCPAuthStatus(const commandLine& cl, const base::Streams& io);
base::Status runMCPAuthLogout(const commandLine& cl, const base::Streams& io);

}  // namespace nimbrel::cli
