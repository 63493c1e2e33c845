// The keeper of a kept session: it holds one MCP session open and serves the commands that
// connect to its Unix socket, each request on a thread of its own so that several are in flight
// at once, until it is told to stop (SIGTERM, SIGINT, SIGHUP), has been idle too long, or its
// server is gone. Tool lists are answered from what the server last said until it says they
// changed (or their 2026-07-28 ttlMs runs out).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "base/output.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

// Whether the server said its tools changed (the session's onNotification feeds it).
struct keptToolsWatch {
  std::atomic<bool> changed{false};
  void notified(std::string_view method) {
    if (method == "notifications/tools/list_changed") changed = true;
  }
};

inline constexpr std::chrono::minutes kDefaultKeptIdleTimeout{30};

struct keeperConfig {
  int listenFd = -1;
  // The socket's path: once something else is there, or nothing, this keeper is unreachable
  // and ends ("" skips the check).
  std::string socketPath;
  std::chrono::milliseconds idleTimeout{kDefaultKeptIdleTimeout};
  uid_t allowedUID = 0;  // peers of any other user are refused (SO_PEERCRED)
  // Members of the hello frame besides its version and type: the server and the target.
  base::JSONObject hello;
  // After each request: the record's last use is written anew.
  std::function<void()> onUsed;
  // A request failed: a session opened anew to send it again once (a stored sign-in renewed
  // after the server refused its token), or nullptr when the failure stands. Called by one
  // request at a time.
  std::function<std::unique_ptr<mcpSession>(const base::Error& failure)> reopen;
};

// Serves until an end, and returns once no request is in flight any more; what ended it, for
// the log: "signal SIGTERM", "idle", "server gone", "socket removed". `session` is the one last
// used (a renewal replaces it).
std::string serveKeptSession(std::shared_ptr<mcpSession>& session, keptToolsWatch& tools,
                             const keeperConfig& config, base::Output& log);

// The user ID of the process at the other end of a Unix socket.
base::Result<uid_t> peerUID(int fd);

}  // namespace nimbrel::mcp
