// session keeper: the background half of `session open`, which holds the MCP session and
// serves it on the session's socket until it ends.
#pragma once

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

// Reads the request file `open` wrote (--request-file), removes it, and serves.
base::Status runSessionKeeper(const commandLine& cl, const base::Streams& io);

}  // namespace nimbrel::cli
