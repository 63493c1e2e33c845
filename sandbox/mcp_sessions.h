// What the sandbox's MCP endpoint remembers: open sessions and their log levels, the replies
// the client POSTs to the requests the sandbox sent it, and the expiry script's counter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_value.h"

namespace nimbrel::sandbox {

class MCPSessions {
 public:
  // A new session id bound to the negotiated protocol version.
  std::string open(const std::string& version);
  // The session's protocol version, or nullopt for an unknown (or ended) session.
  std::optional<std::string> version(const std::string& id) const;
  bool close(const std::string& id);
  // Whether any session was ever opened: decides between the two texts for a missing id.
  bool everOpened() const;
  // The level logging/setLevel last set in the session, if any.
  std::optional<std::string> logLevel(const std::string& id) const;
  void setLogLevel(const std::string& id, std::string level);

  // A fresh id for a request the sandbox sends to the client.
  long nextRequestID();
  // A client's reply to one of our requests, keyed by its compact id text.
  void deliver(const std::string& id, base::JSONValue reply);
  // Waits for the reply to our request `id`; nullopt when the wait or the server ends first.
  std::optional<base::JSONValue> awaitReply(const std::string& id, std::chrono::milliseconds wait);
  void shutdown();

  // True for the first `times` calls (counted over the sandbox's life).
  bool takeExpiry(long times);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> sessions_;   // id -> protocol version
  std::map<std::string, std::string> logLevels_;  // id -> level
  std::map<std::string, base::JSONValue> replies_;
  bool everOpened_ = false;
  bool stopping_ = false;
  long nextRequestID_ = 1000;
  long expiries_ = 0;
};

}  // namespace nimbrel::sandbox
