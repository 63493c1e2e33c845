// The seam between the MCP session and the ways its messages travel (Streamable HTTP, the older
// HTTP+SSE, stdio).
// The session owns ids, the handshake and server requests; a transport only moves messages.
#pragma once

#include <cerrno>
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
  // With `answers` and no message: that request failed (its HTTP reply was an error).
  std::optional<base::Error> failure;
  // The request of ours whose reply stream carried the message (HTTP), for its notices.
  std::optional<std::int64_t> stream;
};

// What next() fails with after wake(): no failure, only a turn given up.
inline base::Error wokenUp() { return base::Error("woken", EAGAIN); }
inline bool isWokenUp(const base::Error& error) { return error.sysErrno() == EAGAIN; }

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

  // Makes a next() waiting on another thread return wokenUp() soon, so that a request can be
  // sent; the only call that may overlap others, which the caller otherwise serializes.
  virtual void wake() {}

  // Gives up that request: an HTTP transport closes its reply stream, which is how a
  // 2026-07-28 server learns of a cancellation.
  virtual void abandon(std::int64_t /*id*/) {}

  // The client answers questions: a transport whose server may ask them on a stream of its own
  // (the standalone GET stream of the initialize-based revisions) listens there too.
  virtual void listenForQuestions() {}
  // A client that stays (a kept session's keeper): it hears the server's notifications between
  // requests too, on that stream, and reads each reply to its end so that its connection serves
  // the next request. hearsNotifications: what the server says of its own accord reaches us
  // between requests (a local server's output, an event stream the server keeps open).
  virtual void stayOpen() {}
  virtual bool hearsNotifications() const { return false; }
  // The next message already received, without waiting; fails when there is none.
  virtual base::Result<incomingMessage> nextNow() { return next(deadlineClock::now()); }

  // Hooks for what only some transports carry.
  // The protocol version the session agreed on; HTTP sends it on every later request.
  virtual void negotiated(std::string_view /*version*/) {}
  // True when a request's `failure` means the server forgot the session (HTTP 404); `forget`
  // then drops it so that the next initialize starts a new one.
  virtual bool lostSession(const base::Error& /*failure*/) const { return false; }
  // True once a local server has exited or closed its output: it will answer nothing more.
  virtual bool gone() const { return false; }
  // Looks, without waiting, whether a local server has ended since it was last heard from.
  virtual void checkGone() {}
  virtual void forget() {}
};

}  // namespace nimbrel::mcp
