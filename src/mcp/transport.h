// The seam between the MCP session and the ways its messages travel (Streamable HTTP, the older
// HTTP+SSE, stdio).
// The session owns ids, the handshake and server requests; a transport only moves messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::mcp {

using deadlineClock = std::chrono::steady_clock;

// One JSON-RPC message, already written as compact JSON without line feeds.
struct outgoingMessage {
  std::string text;
  std::string method;              // "" for a response
  std::optional<std::int64_t> id;  // set for a request of ours
  // 2026-07-28 requests: the revision and the name HTTP repeats in headers ("" otherwise).
  std::string version;
  std::string name;
};

struct incomingMessage {
  std::shared_ptr<const base::JSONValue> message;
  // Set when the transport knows the message is the answer to that request of ours, whatever
  // its id says (an HTTP reply to a POSTed request).
  std::optional<std::int64_t> answers;
};

class transport {
 public:
  virtual ~transport() = default;

  // Sends one message. A failure of a request or notification ends the exchange; a response's
  // failure is the caller's to ignore.
  virtual base::Status send(const outgoingMessage& message, deadlineClock::time_point deadline) = 0;
  // The next message from the server, or why none will come before the deadline.
  virtual base::Result<incomingMessage> next(deadlineClock::time_point deadline) = 0;
  // Ends the exchange and releases everything; safe to call twice.
  virtual void close() = 0;

  // Names the server in messages: a URL, or the stdio server's name.
  virtual const std::string& peer() const = 0;
  // "http", "sse" or "stdio".
  virtual std::string_view kind() const = 0;

  // Gives up the request in flight: an HTTP transport closes its reply stream, which is how a
  // 2026-07-28 server learns of a cancellation.
  virtual void abandon() {}

  // The client answers questions: a transport whose server may ask them on a stream of its own
  // (the standalone GET stream of the initialize-based revisions) listens there too.
  virtual void listenForQuestions() {}

  // Hooks for what only some transports carry.
  // The protocol version the session agreed on; HTTP sends it on every later request.
  virtual void negotiated(std::string_view /*version*/) {}
  // True after a failure that means the server forgot the session (HTTP 404); `forget` then
  // drops it so that the next initialize starts a new one.
  virtual bool lostSession() const { return false; }
  // True once a local server has exited or closed its output: it will answer nothing more.
  virtual bool gone() const { return false; }
  // Looks, without waiting, whether a local server has ended since it was last heard from.
  virtual void checkGone() {}
  virtual void forget() {}
};

}  // namespace nimbrel::mcp
