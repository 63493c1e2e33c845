// The Unix socket of a kept session: the keeper listens on it, commands connect to it.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace nimbrel::mcp {

// A non-blocking listener at `path`, 0600 from the start; a file already there is replaced.
base::Result<int> listenKeptSocket(const std::string& path);

// A connected socket, or the errno of connect(2) (ENOENT: nothing there; ECONNREFUSED: nobody
// listens).
std::expected<int, int> connectKeptSocket(const std::string& path);

// Whether a keeper listens there, without a word to it (its idle time runs on).
bool keptSessionListening(const std::string& path);

}  // namespace nimbrel::mcp
