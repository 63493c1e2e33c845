// The resource group: list, templates and read on an MCP server, and its help screen.
#pragma once

#include <string>

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"
#include "cli/tool_backend.h"

namespace nimbrel::cli {

struct resourceOptions {
  toolEndpoint target;
  std::string subcommand;  // "list", "templates", "read"; "" for the help screen
  std::string uri;         // read
  std::string output;      // read --output; "" prints the contents
  bool force = false;
};

base::Result<resourceOptions> readResourceOptions(const commandLine& cl, const base::Streams& io);
// The exit status on success.
base::Result<int> runResource(resourceOptions& options, const base::Streams& io);

}  // namespace nimbrel::cli
