// MCP's Streamable HTTP transport: each message a POST to one URL, a request's reply a JSON
// body or an event stream; the session id and version headers; DELETE at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/pipes.h"
#include "base/work_pool.h"
#include "http/http_client.h"
#include "mcp/event_stream.h"
#include "mcp/transport.h"

namespace nimbrel::mcp {

struct streamableHTTPConfig {
  std::string url;
  std::string token;  // empty: no Authorization header
  // A token stored for this server alone: never sent to another origin, redirects included.
  bool tokenBoundToServer = false;
  http::HTTPClient client{std::chrono::seconds(30)};  // each request and its whole reply
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(2)};
};

class streamableHTTPTransport final : public transport {
 public:
  explicit streamableHTTPTransport(streamableHTTPConfig config);
  streamableHTTPTransport(const streamableHTTPTransport&) = delete;
  streamableHTTPTransport& operator=(const streamableHTTPTransport&) = delete;
  ~streamableHTTPTransport() override;

  base::Status send(const outgoingMessage& message, deadlineClock::time_point deadline) override;
  base::Result<incomingMessage> next(deadlineClock::time_point deadline) override;
  void close() override;
  void wake() override;
  void abandon(std::int64_t id) override;
  void listenForQuestions() override { listening_ = true; }
  void stayOpen() override;
  bool hearsNotifications() const override { return hearing_; }
  base::Result<incomingMessage> nextNow() override;

  const std::string& peer() const override { return config_.url; }
  std::string_view kind() const override { return "http"; }
  void negotiated(std::string_view version) override;
  bool lostSession(const base::Error& failure) const override;
  void forget() override;

 private:
  // What one request's reply has shown so far, over every connection.
  struct exchange {
    std::int64_t id = 0;
    deadlineClock::time_point deadline;
    bool events = false;
    bool answered = false;
    eventStreamReader reader;
    std::set<std::string> delivered;  // event ids handed on by this connection
    std::set<std::string> earlier;    // and by the ones before it
    std::string body;                 // a reply that is not an event stream
    std::optional<base::Error> error;
    std::atomic<bool>* abandoned = nullptr;  // the worker's
  };
  using item = base::Result<incomingMessage>;
  // One request's POST and its reply, run by a thread of the pool; several may be in flight.
  struct worker {
    explicit worker(std::int64_t request) : id(request) {}
    std::int64_t id;
    std::atomic<bool> abandoned{false};
    bool finished = false;  // under mu_
  };

  std::vector<std::pair<std::string, std::string>> headers(bool withBody,
                                                           const outgoingMessage* message) const;
  http::HTTPRequest newRequest(const outgoingMessage* message, std::string method = "POST") const;
  base::Status post(const outgoingMessage& message, const http::HTTPClient& client);
  // Runs on the worker thread: one request's POST and its whole reply.
  // After the answer the stream is read to its end, so that its connection can serve the next
  // request.
  void run(http::HTTPRequest request, std::string method, std::int64_t id, bool resumable,
           worker* self);
  // After the POST's event stream ended without the response: GET with Last-Event-ID until it
  // comes, as the initialize-based revisions allow.
  base::Status resume(exchange& ex, const std::string& method, bool resumable,
                      const http::HTTPBodyReader& reader);
  // Runs on the listener thread: the session's GET stream, from the first request that may
  // be asked a question until the end.
  void listen(http::HTTPRequest request);
  void push(item value);
  std::optional<item> takeFirst();  // mu_ held
  void answered();
  // Forgets the workers that have ended; with `all`, abandons the others and waits for them.
  void reapWorkers(bool all);
  void stopListener();
  void startListener();

  streamableHTTPConfig config_;
  mutable std::mutex mu_;
  std::deque<item> inbox_;
  int unanswered_ = 0;  // requests whose answer or failure is not in the inbox yet
  std::string sessionID_;
  std::string negotiated_;
  std::atomic<bool> woken_{false};
  // A byte for each item: the caller waits on it with signals let through.
  base::wakePipe wake_;
  std::list<worker> workers_;  // the caller's thread only
  std::condition_variable workerDone_;
  base::workPool pool_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopListening_{false};
  std::atomic<bool> staying_{false};        // listen from now on, and read replies to their end
  std::atomic<bool> hearing_{false};        // the GET stream is open
  std::atomic<bool> listenEnded_{false};    // and then ended
  std::atomic<bool> listenRefused_{false};  // the server keeps no such stream
  std::thread listener_;
};

}  // namespace nimbrel::mcp
