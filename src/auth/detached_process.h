// Starting the callback helper of a detached login as a process of its own.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace nimbrel::auth {

// A new session, so the helper outlives the terminal and never sees its ctrl-c or hang-up.
base::Status configureDetachedCallbackCommand(posix_spawnattr_t& attr);

base::Result<std::string> ownExecutablePath();

// Runs `executable auth callback-helper --session-file <sessionPath>` with stdin on the null
// device and stdout and stderr both on `logFd`; nothing else of this process reaches it.
// The helper is never waited for.
base::Result<pid_t> startDetachedCallbackHelper(const std::string& executable,
                                                const std::string& sessionPath, int logFd);

}  // namespace nimbrel::auth
