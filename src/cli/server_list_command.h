// `server list`: every named server the program can see, and where each came from.
#pragma once

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Status runServerCommand(const commandLine& cl, const base::Streams& io);

}  // namespace nimbrel::cli
