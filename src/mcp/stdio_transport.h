// MCP over a child process's standard streams: one JSON-RPC message per line each way, the
// server's stderr kept for messages (and shown when asked), and a shutdown that leaves nothing
// of the server running.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "mcp/transport.h"

namespace nimbrel::mcp {

struct stdioServer {
  std::string name;               // names the server in every message
  std::vector<std::string> argv;  // argv[0] looked up in our PATH as execvp does
  // The child's whole environment, "NAME=value"; unset: ours. Either way less withoutEnv.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> withoutEnv;
  // "" = ours. A relative argv[0] with a slash is taken from there.
  std::string cwd;
  bool showStderr = false;                    // pass the server's stderr through as it comes
  base::Output* stderrSink = nullptr;         // where shown stderr goes
  std::chrono::milliseconds exitGrace{2000};  // each wait of the shutdown
  std::size_t maxLineBytes = std::size_t{256} << 20;  // a longer line from the server fails
};

// Starts the server in a process group of its own, with nothing of ours but the three pipes.
// A line on its stdout that is not a JSON object (a banner, a log line) is skipped and quoted
// in later failures. close() shuts the server down as MCP asks: end of input, then SIGTERM,
// then SIGKILL, each after exitGrace, and then ends what it left behind in its group.
base::Result<std::unique_ptr<transport>> startStdioServer(stdioServer server);

}  // namespace nimbrel::mcp
