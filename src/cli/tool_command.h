// The tool group: call one remote tool, or show the live help.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"
#include "config/bearer_token.h"

namespace nimbrel::cli {

config::bearerTokenFlags bearerTokenFlagsOf(const commandLine& cl);

// The exit status on success: 2 when an MCP tool reported failure (its document is printed).
base::Result<int> runToolProxy(const commandLine& cl, std::string_view toolName,
                               const base::Streams& io);

}  // namespace nimbrel::cli
