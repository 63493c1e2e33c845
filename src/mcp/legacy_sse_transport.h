// MCP's older HTTP+SSE transport (protocol 2024-11-05): one long-lived GET whose event stream
// first names the URL to post to and then carries every server message; each message of ours
// is a POST of its own to that URL.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "http/http_client.h"
#include "mcp/transport.h"

namespace nimbrel::mcp {

struct legacySSEConfig {
  std::string url;    // the event stream's
  std::string token;  // empty: no Authorization header
  // A token stored for this server alone: never sent to another origin, redirects included.
  bool tokenBoundToServer = false;
  // Each POST; its user headers go on the GET too, and its body cap holds over the whole
  // stream. The stream itself lasts until close().
  http::HTTPClient client{std::chrono::seconds(30)};
};

class legacySSETransport final : public transport {
 public:
  explicit legacySSETransport(legacySSEConfig config) : config_(std::move(config)) {}
  legacySSETransport(const legacySSETransport&) = delete;
  legacySSETransport& operator=(const legacySSETransport&) = delete;
  ~legacySSETransport() override { close(); }

  // Opens the stream and waits for its endpoint event; the first send() does it when nobody
  // did. A failure is final: the transport does not open the stream again.
  base::Status connect(deadlineClock::time_point deadline);

  base::Status send(const outgoingMessage& message, deadlineClock::time_point deadline) override;
  base::Result<incomingMessage> next(deadlineClock::time_point deadline) override;
  void close() override;
  void wake() override;

  const std::string& peer() const override { return config_.url; }
  std::string_view kind() const override { return "sse"; }
  bool hearsNotifications() const override { return true; }  // its stream is the transport

 private:
  // Runs on the reader thread: the GET and its whole stream.
  void read();
  bool waitFor(std::unique_lock<std::mutex>& lock, deadlineClock::time_point deadline,
               const std::function<bool()>& ready);
  base::Status takeEvent(std::string type, std::string data);

  legacySSEConfig config_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<incomingMessage> inbox_;
  std::string endpoint_;  // "" until the endpoint event
  bool woken_ = false;
  bool over_ = false;  // the stream has ended; broken_ says why unless it ended cleanly
  std::optional<base::Error> broken_;
  std::atomic<bool> abandoned_{false};
  std::thread reader_;

  // The caller's thread only.
  bool connected_ = false;
  bool closed_ = false;
  std::optional<base::Error> failed_;
  deadlineClock::time_point waitStart_;
  deadlineClock::time_point waitDeadline_;
};

}  // namespace nimbrel::mcp
