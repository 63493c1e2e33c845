// auth status, auth logout and the auth group's help.
#pragma once

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Status runAuthStatus(const commandLine& cl, const base::Streams& io);
base::Status runAuthLogout(const commandLine& cl, const base::Streams& io);
void printAuthHelp(const base::Streams& io);

}  // namespace nimbrel::cli
