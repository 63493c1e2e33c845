/*
 * Builds the function an MCP client calls when a server refuses the stored sign-in for lacking
 * scopes. That function names the scopes on standard error, plans a sign-in from the stored entry,
 * and passes the plan to signInWithBrowser, which saves the new entry.
 */
#include "cli/mcp_step_up.h"

#include <unistd.h>

#include "auth/callback_server.h"
#include "auth/mcp_token_requests.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/mcp_auth_commands.h"
#include "config/credentials_file.h"
#include "http/http_client.h"
#include "mcp/sign_in_plan.h"

namespace nimbrel::cli {

mcp::stepUpSignIn stepUpFor(const commandLine& cl, const base::Streams& io) {
  const bool open = hasFlag(cl, "open");
  // Standard output is not tested, so a command whose result is piped elsewhere can still step up.
  if (!open && !(::isatty(STDIN_FILENO) == 1 && io.err.isTerminal())) return {};
  const callbackWait wait{callbackAddrOf(cl), auth::defaultOAuthCallbackTimeout};
  // The function holds io by reference, so the streams must outlive it; wait and open are copied.
  return
      [&io, wait, open](const config::mcpCredential& stored, const std::vector<std::string>& scopes,
                        const std::string& credentialsPath) -> base::Result<config::mcpCredential> {
        io.err.write(base::format("%s wants scopes the sign-in lacks; signing in again for %q.\n",
                                  stored.serverURL, auth::joinScopes(scopes)));
        // The entry at hand is the one the file holds: no need to read it again.
        auto plan = mcp::planSignIn(http::defaultHTTPClient(), stored.serverURL,
                                    mcp::signInChoices{.scopes = scopes}, &stored);
        if (!plan) return std::unexpected(plan.error());
        return signInWithBrowser(*plan, wait, credentialsPath, open, io);
      };
}

}  // namespace nimbrel::cli
