// auth login, status and logout for a standard MCP server (--protocol mcp), whose OAuth
// sign-in is kept in the credentials file.
#pragma once

#include <string>
#include <string_view>

#include "auth/mcp_sign_in.h"
#include "base/error.h"
#include "base/output.h"
#include "cli/auth_login_command.h"
#include "cli/command_line.h"
#include "config/credentials_file.h"
#include "mcp/sign_in_plan.h"

namespace nimbrel::cli {

// Discovery for a sign-in to `serverURL`, taking an earlier sign-in's client where it may be.
base::Result<auth::signInPlan> planMCPSignIn(std::string_view serverURL,
                                             const mcp::signInChoices& choices,
                                             const std::string& credentialsPath);
// The sign-in in the browser, waiting on the loopback callback; the new entry is saved before
// it is returned. The URL to visit goes to standard error.
base::Result<config::mcpCredential> signInWithBrowser(const auth::signInPlan& plan,
                                                      const callbackWait& wait,
                                                      const std::string& credentialsPath, bool open,
                                                      const base::Streams& io);

base::Status runMCPAuthLogin(const commandLine& cl, const base::Streams& io);
base::Status runMCPAuthStatus(const commandLine& cl, const base::Streams& io);
base::Status runMCPAuthLogout(const commandLine& cl, const base::Streams& io);

}  // namespace nimbrel::cli
