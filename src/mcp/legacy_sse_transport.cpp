/*
 * Carries JSON-RPC messages over one long GET and separate POSTs, using two threads. The first
 * connect() starts a reader thread that runs the GET and passes each event to takeEvent, which
 * stores the endpoint or queues a message under mu_ and signals changed_. The caller's thread
 * posts in send() and collects replies in next(), since they arrive on the stream and not in the
 * POST's response. When the stream ends, the reader records why, and close() abandons the stream
 * and joins the thread.
 */
#include "mcp/legacy_sse_transport.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "mcp/event_stream.h"
#include "mcp/http_exchange.h"
#include "mcp/sse_endpoint.h"

namespace nimbrel::mcp {
namespace {

// The stream lives as long as the session; every wait on it has its own deadline, and close()
// gives it up.
constexpr std::chrono::milliseconds kStreamLifetime = std::chrono::hours(24 * 30);
constexpr auto kSignalSlice = std::chrono::milliseconds(100);

// The body is a separate argument because read() collects it piece by piece in its callback, while
// send() takes it from the response.
base::Error httpFailure(const http::HTTPResponse& response, std::string_view url,
                        const std::string& body) {
  return base::errorf("HTTP %d from %s: %s", response.status, url, body)
      .withHTTPFailure(http::failureOf(response, body));
}

// Measured from just after the caller set the deadline, so it reads as the caller's limit.
std::chrono::nanoseconds span(deadlineClock::time_point from, deadlineClock::time_point to) {
  return base::roundedSpan(to - from);
}

}  // namespace

// Runs on the reader thread, and an error returned here ends the stream. Other event types and
// blank data are skipped without one.
base::Status legacySSETransport::takeEvent(std::string type, std::string data) {
  if (type == "endpoint") {
    {
      std::lock_guard lock(mu_);
      // Fixed once known: a later event must not move where messages and the token go.
      if (!endpoint_.empty()) return {};
    }
    // Against the URL as given: where a redirect led is not known here.
    auto endpoint = resolveSSEEndpoint(config_.url, data);
    if (!endpoint) return std::unexpected(endpoint.error());
    // Taking the lock a second time leaves no gap for another writer: endpoint_ is set only here,
    // on the reader thread.
    std::lock_guard lock(mu_);
    endpoint_ = std::move(*endpoint);
    changed_.notify_all();
    return {};
  }
  if (type != "message" || base::isBlank(data)) return {};
  auto source = std::make_shared<const std::string>(std::move(data));
  auto message = readServerMessage(source);
  if (!message) {
    return base::fail("invalid JSON-RPC message in the event stream from %s: %s", config_.url,
                      *source);
  }
  std::lock_guard lock(mu_);
  inbox_.push_back(incomingMessage{std::move(message), std::nullopt});
  changed_.notify_all();
  return {};
}

void legacySSETransport::read() {
  eventStreamReader stream(config_.client.maxBodyBytes);
  std::string body;  // a reply that is not an event stream, for the message
  std::optional<base::Error> error;
  auto take = [&](const http::HTTPResponse& head, std::string_view piece) {
    // Returning false stops the transfer.
    if (abandoned_) return false;
    // Collects the body of a refusal or of a wrong content type instead of parsing it as events,
    // so that the error after the transfer can quote it.
    if (!isSuccess(head.status) || !isEventStream(head)) {
      body.append(piece);
      return true;
    }
    std::vector<serverSentEvent> events;
    if (auto fed = stream.feed(piece, events); !fed) {
      error = base::errorf("event stream from %s: %w", config_.url, fed.error());
      return false;
    }
    for (serverSentEvent& event : events) {
      if (auto taken = takeEvent(std::move(event.type), std::move(event.data)); !taken) {
        error = taken.error();
        return false;
      }
    }
    return true;
  };

  std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "text/event-stream"}};
  addCallerHeaders(headers, config_.token);
  http::HTTPRequest request{config_.url, std::move(headers), "", "GET"};
  request.sameOriginAuthorization = config_.tokenBoundToServer;
  request.abandoned = &abandoned_;
  http::HTTPClient client = config_.client;
  // Changed on a copy, so the POSTs keep the configured timeout; that one would cut off a healthy
  // stream.
  client.timeout = kStreamLifetime;
  auto response = http::sendHTTP(client, request, take);

  std::optional<base::Error> why;  // none: the stream ended cleanly
  // Checked first: when the callback stopped the transfer, its own error says more than whatever
  // sendHTTP reports.
  if (error) {
    why = std::move(error);
  } else if (!response) {
    why = response.error();
  } else if (!isSuccess(response->status)) {
    why = httpFailure(*response, config_.url, body);
  } else if (!isEventStream(*response)) {
    const std::string* type = response->header("Content-Type");
    why = base::errorf("reply from %s is not an event stream: HTTP %d, Content-Type %q",
                       config_.url, response->status, type != nullptr ? *type : "");
  }
  std::lock_guard lock(mu_);
  // Set under the same lock as broken_, so a waiter that sees the end also sees its reason.
  over_ = true;
  broken_ = std::move(why);
  changed_.notify_all();
}

// In slices, so that a signal (let through only while we look) is seen within one; false when
// one was.
bool legacySSETransport::waitFor(std::unique_lock<std::mutex>& lock,
                                 deadlineClock::time_point deadline,
                                 const std::function<bool()>& ready) {
  // With 250 ms left, the waits last up to 100, 100 and 50 ms. The result is true both when
  // `ready` holds and when the deadline has passed, so callers must look at the state again. The
  // lock is dropped between slices.
  while (
      !changed_.wait_until(lock, std::min(deadline, deadlineClock::now() + kSignalSlice), ready) &&
      deadlineClock::now() < deadline) {
    lock.unlock();
    const bool calm = base::waitReadable(-1, deadlineClock::now());
    lock.lock();
    if (!calm) return false;
  }
  return true;
}

// The outcome sticks: a failure is returned again on later calls, and a success makes them return
// at once.
base::Status legacySSETransport::connect(deadlineClock::time_point deadline) {
  if (closed_) return base::fail("MCP server at %s: the exchange has ended", config_.url);
  if (failed_) return std::unexpected(*failed_);
  if (connected_) return {};
  const auto started = deadlineClock::now();
  if (!reader_.joinable()) reader_ = std::thread(&legacySSETransport::read, this);
  std::unique_lock lock(mu_);
  if (!waitFor(lock, deadline, [this] { return !endpoint_.empty() || over_; })) {
    // Must be released before the join, because read() takes mu_ as its last step and the two
    // threads would wait for each other.
    lock.unlock();
    abandoned_ = true;
    reader_.join();
    failed_ = base::interruptedWhile(base::format("connecting to MCP server at %s", config_.url));
    return std::unexpected(*failed_);
  }
  // Tested before over_: a stream that named its endpoint and then ended still counts as
  // connected, and next() reports the end.
  if (!endpoint_.empty()) {
    connected_ = true;
    return {};
  }
  // Copied while the lock is held, since the reader may set over_ as soon as it is released.
  const bool over = over_;
  if (over && broken_) {
    failed_ = broken_;
  } else if (over) {
    failed_ = base::errorf("event stream from %s ended before its endpoint event", config_.url);
  } else {
    failed_ =
        base::errorf("no endpoint event from %s within %s", config_.url, span(started, deadline));
  }
  lock.unlock();
  if (!over) {
    abandoned_ = true;
    reader_.join();
  }
  return std::unexpected(*failed_);
}

base::Status legacySSETransport::send(const outgoingMessage& message,
                                      deadlineClock::time_point deadline) {
  // Only a message with an id gets a reply. Its start is noted before connecting, so the time
  // named in a timeout error includes the connection.
  if (message.id) {
    waitStart_ = deadlineClock::now();
    waitDeadline_ = deadline;
  }
  if (auto connected = connect(deadline); !connected) return connected;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  addCallerHeaders(headers, config_.token);
  http::HTTPRequest request{endpoint_, std::move(headers), message.text};
  request.sameOriginAuthorization = config_.tokenBoundToServer;
  http::HTTPClient client = config_.client;
  // The shorter limit wins: with a 30 s client timeout and 12 s left until the deadline, the POST
  // gets 12 s.
  client.timeout = std::min(client.timeout, remaining(deadline));
  auto response = http::sendHTTP(client, request);
  if (!response) return std::unexpected(response.error());
  if (isSuccess(response->status)) return {};
  return std::unexpected(httpFailure(*response, endpoint_, response->body));
}

base::Result<incomingMessage> legacySSETransport::next(deadlineClock::time_point deadline) {
  if (!connected_) return base::fail("no request to %s is awaiting a reply", config_.url);
  std::unique_lock lock(mu_);
  if (!waitFor(lock, deadline, [this] { return !inbox_.empty() || over_ || woken_; })) {
    return std::unexpected(
        base::interruptedWhile(base::format("waiting for MCP server at %s", config_.url)));
  }
  // Queued messages come before a wake-up or the stream's end, so replies that arrived before a
  // break are still delivered.
  if (!inbox_.empty()) {
    incomingMessage message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
  }
  // Clears the flag, so one wake() ends one wait. A wake() that came before next() counts too.
  if (std::exchange(woken_, false)) return std::unexpected(wokenUp());
  if (broken_) return std::unexpected(*broken_);
  if (over_) return base::fail("event stream from %s ended while a reply was awaited", config_.url);
  const auto from = deadline == waitDeadline_ ? waitStart_ : deadline;
  return std::unexpected(base::Error(
      base::format("MCP server at %s did not answer within %s", config_.url, span(from, deadline)),
      ETIMEDOUT));
}

void legacySSETransport::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  changed_.notify_all();
}

void legacySSETransport::close() {
  // Set before the join, which would otherwise last as long as the stream.
  abandoned_ = true;
  if (reader_.joinable()) reader_.join();
  closed_ = true;
  connected_ = false;
}

}  // namespace nimbrel::mcp
