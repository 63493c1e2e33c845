// What the sandbox's MCP endpoint remembers: open sessions with their log levels and client
// capabilities, the replies the client POSTs to the requests the sandbox sent it, the
// cancellations it sends, the messages waiting for a session's standalone GET stream, and the
// expiry script's counter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"

namespace nimbrel::sandbox {

// Why a wait for the client ended early.
struct Interruption {
  enum Kind { Cancelled, SessionEnded, Stopping } kind;
  std::optional<std::string> reason;  // the cancellation's, when it gave one
};

class MCPSessions {
 public:
  // A new session id bound to the negotiated protocol version and the client's capabilities.
  std::string open(const std::string& version, base::JSONValue capabilities = base::JSONObject{});
  // The session's protocol version, or nullopt for an unknown (or ended) session.
  std::optional<std::string> version(const std::string& id) const;
  // What the client declared in initialize; null for an unknown session.
  base::JSONValue capabilities(const std::string& id) const;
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

  // notifications/cancelled for the client's request `requestID` (compact id text).
  void cancel(const std::string& session, const std::string& requestID,
              std::optional<std::string> reason);
  // Waits up to `span` for the request's cancellation, the session's end or the server's stop.
  std::optional<Interruption> awaitInterruption(const std::string& session,
                                                const std::string& requestID,
                                                std::chrono::milliseconds span);

  // Queues a message (compact JSON) for the session's standalone stream.
  void queue(const std::string& session, const std::string& requestID, std::string message);
  // Takes the message back unless a stream took it already; true when it was still queued.
  bool withdraw(const std::string& session, const std::string& requestID);
  // Only one standalone stream per session; false when one is open already.
  bool claimStandalone(const std::string& session);
  void releaseStandalone(const std::string& session);
  // Waits up to `span` for queued messages and takes them (none when the span ran out);
  // nullopt once the session has ended or the server stops.
  std::optional<std::vector<std::string>> takeQueued(const std::string& session,
                                                     std::chrono::milliseconds span);

  // True for the first `times` calls (counted over the sandbox's life).
  bool takeExpiry(long times);

 private:
  struct Queued {
    std::string requestID;
    std::string message;
  };
  struct Session {
    std::string version;
    base::JSONValue capabilities;
    std::optional<std::string> logLevel;
    std::map<std::string, std::optional<std::string>> cancelled;  // request id -> reason
    std::deque<Queued> queued;
    bool standaloneOpen = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, base::JSONValue> replies_;
  bool everOpened_ = false;
  bool stopping_ = false;
  long nextRequestID_ = 1000;
  long expiries_ = 0;
};

}  // namespace nimbrel::sandbox
