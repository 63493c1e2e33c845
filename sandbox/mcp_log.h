// What the MCP modes did that the request log cannot show: when a client came back to a cut
// stream, what it cancelled, how a slow call ended. Kept for /_sandbox/mcp-log and, when asked,
// appended to a file (the only record a stdio server can leave).
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::sandbox {

class MCPLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t maxKept = 1000;

  MCPLog();
  ~MCPLog();
  MCPLog(const MCPLog&) = delete;
  MCPLog& operator=(const MCPLog&) = delete;

  // Every later entry is also appended to `path` as one compact JSON line.
  base::Status appendTo(const std::string& path);
  // Adds "event" and "at_ms" (milliseconds since the log was made, at `at`) to `fields`.
  void record(std::string event, base::JSONObject fields, Clock::time_point at = Clock::now());
  long msSinceStart(Clock::time_point at) const;
  std::string entriesJSON() const;

 private:
  const Clock::time_point start_ = Clock::now();
  mutable std::mutex mutex_;
  std::deque<base::JSONValue> entries_;
  int fd_ = -1;
};

}  // namespace nimbrel::sandbox
