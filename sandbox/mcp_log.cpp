/*
 * Keeps recent events in memory and, once appendTo has succeeded, also writes each new one as a
 * line to a file. One mutex covers the deque, the descriptor and the write, so threads can't mix
 * their lines and the file keeps the deque's order.
 */
#include "mcp_log.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json_writer.h"

namespace nimbrel::sandbox {

MCPLog::MCPLog() = default;

MCPLog::~MCPLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the new file before closing the old one, so a failure leaves the earlier file in use.
base::Status MCPLog::appendTo(const std::string& path) {
  auto fd = base::openAppend(path, 0644);
  if (!fd) return std::unexpected(fd.error());
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = *fd;
  return {};
}

long MCPLog::msSinceStart(Clock::time_point at) const {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count());
}

void MCPLog::record(std::string event, base::JSONObject fields, Clock::time_point at) {
  // Replaces a field of the same name from the caller, as the next step does for at_ms.
  fields.insert_or_assign("event", std::move(event));
  fields.insert_or_assign("at_ms", msSinceStart(at));
  base::JSONValue entry(std::move(fields));
  // Must come before the entry is moved into entries_, and stays outside the lock to keep it
  // short.
  std::string line = base::writeCompactJSON(entry) + "\n";
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > maxKept) entries_.pop_front();
  // Entries are short, so each line goes out in one write and a test polling the file never
  // reads half of one.
  std::string_view rest = line;
  // A short write goes on with the rest and EINTR tries again. Another error drops what is left of
  // the line from the file, but the entry is already in memory.
  while (fd_ >= 0 && !rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string MCPLog::entriesJSON() const {
  std::lock_guard lock(mutex_);
  return base::writeIndentedJSON(base::JSONArray(entries_.begin(), entries_.end()));
}

}  // namespace nimbrel::sandbox
