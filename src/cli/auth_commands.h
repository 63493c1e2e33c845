// The auth group: login, status, logout, the help text and the detached login's helper.
#pragma once

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Status runAuthLogin(const commandLine& cl, const base::Streams& io);
base::Status runAuthStatus(const commandLine& cl, const base::Streams& io);
base::Status runAuthLogout(const commandLine& cl, const base::Streams& io);
void printAuthHelp(const base::Streams& io);
base::Status runAuthCallbackHelper(const commandLine& cl, const base::Streams& io);

}  // namespace nimbrel::cli
