// Scope step-up inside a command: a server that refuses the stored sign-in for lacking scopes
// gets a new sign-in asking for them, when someone is there to finish it in a browser.
#pragma once

#include "base/output.h"
#include "cli/command_line.h"
#include "mcp/client.h"

namespace nimbrel::cli {

// Set when standard input and error are a terminal, or with --open (the browser is then
// started without asking); unset otherwise. The callback listens on --callback-addr.
mcp::stepUpSignIn stepUpFor(const commandLine& cl, const base::Streams& io);

}  // namespace nimbrel::cli
