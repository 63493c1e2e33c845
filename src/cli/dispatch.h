// Picks the one action a command line asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "base/version.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

using base::cliVersion;

// The exit status when the command did its work (see documents.h); the error otherwise.
base::Result<int> run(const std::vector<std::string>& tokens, const base::Streams& io);
base::Status runAuthCommand(std::string_view subcommand, const commandLine& cl,
                            const base::Streams& io);
// The error for a retired group word; none for any other word.
std::optional<base::Error> deprecatedStaticGroupError(std::string_view group);
void printVersion(const base::Streams& io);

}  // namespace nimbrel::cli
