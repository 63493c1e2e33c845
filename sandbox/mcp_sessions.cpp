#include "mcp_sessions.h"

#include "crypto.h"

namespace nimbrel::sandbox {

std::string MCPSessions::open(const std::string& version) {
  std::string id = randomToken(16);
  std::lock_guard lock(mutex_);
  sessions_[id] = version;
  everOpened_ = true;
  return id;
}

std::optional<std::string> MCPSessions::version(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool MCPSessions::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  logLevels_.erase(id);
  return sessions_.erase(id) > 0;
}

bool MCPSessions::everOpened() const {
  std::lock_guard lock(mutex_);
  return everOpened_;
}

std::optional<std::string> MCPSessions::logLevel(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = logLevels_.find(id);
  if (it == logLevels_.end()) return std::nullopt;
  return it->second;
}

void MCPSessions::setLogLevel(const std::string& id, std::string level) {
  std::lock_guard lock(mutex_);
  if (sessions_.contains(id)) logLevels_.insert_or_assign(id, std::move(level));
}

long MCPSessions::nextRequestID() {
  std::lock_guard lock(mutex_);
  return nextRequestID_++;
}

void MCPSessions::deliver(const std::string& id, base::JSONValue reply) {
  {
    std::lock_guard lock(mutex_);
    replies_.insert_or_assign(id, std::move(reply));
  }
  cv_.notify_all();
}

std::optional<base::JSONValue> MCPSessions::awaitReply(const std::string& id,
                                                       std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, wait, [&] { return stopping_ || replies_.contains(id); });
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  base::JSONValue reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

void MCPSessions::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool MCPSessions::takeExpiry(long times) {
  std::lock_guard lock(mutex_);
  if (expiries_ >= times) return false;
  ++expiries_;
  return true;
}

}  // namespace nimbrel::sandbox
