// auth callback-helper: the background half of a detached login.
#pragma once

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Status runAuthCallbackHelper(const commandLine& cl, const base::Streams& io);

}  // namespace nimbrel::cli
