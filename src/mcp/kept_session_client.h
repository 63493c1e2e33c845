// The caller's side of a kept session: the Unix socket to its keeper, which runs each request
// on the session it holds open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

// What the keeper says it holds, besides the server.
struct keptTarget {
  std::string url;         // "" for a stdio server
  std::string command;     // the stdio server's name, "" over HTTP
  std::string serverName;  // the named server it was opened with, if any
};

// "session NAME is not open; open it with `nimbrel-cli session open NAME` and the server's flags".
base::Error keptSessionNotOpen(std::string_view name);

// Connects to session `name`'s keeper. A session that is not open, or whose keeper is gone,
// fails naming `session open`; a gone keeper's socket and record are removed. Each request
// waits up to `timeout`; the server's progress and log lines go to `onNotice` when set.
base::Result<std::unique_ptr<sessionRelay>> connectKeptSession(
    std::string_view name, std::chrono::milliseconds timeout,
    std::function<void(std::string_view)> onNotice, keptTarget* target = nullptr);

}  // namespace nimbrel::mcp
