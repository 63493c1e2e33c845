// auth callback-helper: the background half of a detached login, started by the launcher.
#include "cli/callback_helper_command.h"

#include <string>

#include "auth/callback_helper.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbrel::cli {

base::Status runAuthCallbackHelper(const commandLine& cl, const base::Streams& io) {
  std::string sessionPath = base::trim(getFlag(cl, "session-file"));
  if (sessionPath.empty()) return base::fail("--session-file is required");
  return auth::runDetachedCallbackHelper(sessionPath, io.err);
}

}  // namespace nimbrel::cli
