// session open, list and close: MCP sessions kept open across commands by a keeper process.
#pragma once

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Result<int> runSessionGroup(const commandLine& cl, const base::Streams& io);

}  // namespace nimbrel::cli
