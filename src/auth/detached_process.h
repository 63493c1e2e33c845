// Starting the callback helper of a detached login as a process of its own.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace nimbrel::auth {

// Runs `executable auth callback-helper --session-file <sessionPath>` in a session of its own,
// with stdin on the null device and stdout and stderr both on `logFd`; nothing else of this
// process reaches it. The helper is never waited for.
base::Result<pid_t> startDetachedCallbackHelper(const std::string& executable,
                                                const std::string& sessionPath, int logFd);

}  // namespace nimbrel::auth
