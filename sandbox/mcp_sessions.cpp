/*
 * Keeps the endpoint's shared state behind one mutex and lets threads block on one condition
 * variable until that state changes. Delivering a reply, cancelling a request, queueing a message,
 * closing a session and shutting down each change the state under the lock, release it and then
 * wake every waiter. A waiter tests its own condition again and removes what it takes, so a reply,
 * cancellation or message is handed over once. The shutdown flag is not cleared again, so later
 * waits return at once.
 */
#include "mcp_sessions.h"

#include <algorithm>

#include "crypto.h"

namespace nimbrel::sandbox {

std::string MCPSessions::open(const std::string& version, base::JSONValue capabilities) {
  std::string id = randomToken(16);
  std::lock_guard lock(mutex_);
  sessions_[id] = Session{.version = version, .capabilities = std::move(capabilities)};
  // Stays true after the last session closes, since close() leaves it alone.
  everOpened_ = true;
  return id;
}

std::optional<std::string> MCPSessions::version(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.version;
}

base::JSONValue MCPSessions::capabilities(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return it->second.capabilities;
}

bool MCPSessions::close(const std::string& id) {
  bool closed;
  {
    std::lock_guard lock(mutex_);
    // Queued messages, uncollected cancellations and the stream claim live inside the session and
    // go with it.
    closed = sessions_.erase(id) > 0;
  }
  cv_.notify_all();  // waits in the session end with it
  return closed;
}

bool MCPSessions::everOpened() const {
  std::lock_guard lock(mutex_);
  return everOpened_;
}

std::optional<std::string> MCPSessions::logLevel(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.logLevel;
}

void MCPSessions::setLogLevel(const std::string& id, std::string level) {
  std::lock_guard lock(mutex_);
  // A level for an unknown session is dropped; indexing with [] here would create that session
  // again.
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.logLevel = std::move(level);
}

long MCPSessions::nextRequestID() {
  std::lock_guard lock(mutex_);
  // Ids run 1000, 1001, 1002 across all sessions, so replies_ can be keyed by id alone.
  return nextRequestID_++;
}

void MCPSessions::deliver(const std::string& id, base::JSONValue reply) {
  {
    std::lock_guard lock(mutex_);
    // Stored even when nobody waits yet, so a reply that comes before awaitReply() starts is found
    // at once.
    replies_.insert_or_assign(id, std::move(reply));
  }
  cv_.notify_all();
}

std::optional<base::JSONValue> MCPSessions::awaitReply(const std::string& id,
                                                       std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, wait, [&] { return stopping_ || replies_.contains(id); });
  // Looks for the reply itself, not for why the wait ended, so one already there is still returned
  // during shutdown.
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

void MCPSessions::cancel(const std::string& session, const std::string& requestID,
                         std::optional<std::string> reason) {
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // Kept until awaitInterruption() collects it, so the cancellation may come before the wait; a
    // repeated one replaces the reason.
    it->second.cancelled.insert_or_assign(requestID, std::move(reason));
  }
  cv_.notify_all();
}

std::optional<Interruption> MCPSessions::awaitInterruption(const std::string& session,
                                                           const std::string& requestID,
                                                           std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  std::optional<Interruption> why;
  // The predicate notes the cause itself, since wait_for yields only true or false. The missing
  // session is ruled out before the iterator is dereferenced.
  cv_.wait_for(lock, span, [&] {
    auto it = sessions_.find(session);
    if (stopping_) {
      why = Interruption{Interruption::Stopping, std::nullopt};
    } else if (it == sessions_.end()) {
      why = Interruption{Interruption::SessionEnded, std::nullopt};
    } else if (auto c = it->second.cancelled.find(requestID); c != it->second.cancelled.end()) {
      why = Interruption{Interruption::Cancelled, c->second};
      it->second.cancelled.erase(c);
    }
    return why.has_value();
  });
  return why;
}

void MCPSessions::queue(const std::string& session, const std::string& requestID,
                        std::string message) {
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    it->second.queued.push_back({requestID, std::move(message)});
  }
  cv_.notify_all();
}

bool MCPSessions::withdraw(const std::string& session, const std::string& requestID) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  // Shares the lock with takeQueued(), so a message is either withdrawn or handed to the stream,
  // not both.
  return std::erase_if(it->second.queued,
                       [&](const Queued& q) { return q.requestID == requestID; }) > 0;
}

bool MCPSessions::claimStandalone(const std::string& session) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session);
  // Test and set happen under one lock, so of two streams claiming at once just one gets true.
  if (it == sessions_.end() || it->second.standaloneOpen) return false;
  it->second.standaloneOpen = true;
  return true;
}

void MCPSessions::releaseStandalone(const std::string& session) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session); it != sessions_.end()) it->second.standaloneOpen = false;
}

std::optional<std::vector<std::string>> MCPSessions::takeQueued(const std::string& session,
                                                                std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.end();
  cv_.wait_for(lock, span, [&] {
    it = sessions_.find(session);
    return stopping_ || it == sessions_.end() || !it->second.queued.empty();
  });
  it = sessions_.find(session);
  // Tested before the queue is emptied, so messages still queued at shutdown are not handed out.
  if (stopping_ || it == sessions_.end()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& q : it->second.queued) out.push_back(std::move(q.message));
  it->second.queued.clear();
  return out;
}

bool MCPSessions::takeExpiry(long times) {
  std::lock_guard lock(mutex_);
  // With times at 2 the calls give true, true, false, and the counter rests at 2.
  if (expiries_ >= times) return false;
  ++expiries_;
  return true;
}

}  // namespace nimbrel::sandbox
