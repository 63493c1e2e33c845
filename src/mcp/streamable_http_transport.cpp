#include "mcp/streamable_http_transport.h"

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "jsonrpc/jsonrpc_call.h"
#include "mcp/event_stream.h"
#include "mcp/http_exchange.h"

namespace nimbrel::mcp {
namespace {

// Visible ASCII only: the value goes back into every later request's headers.
bool isValidSessionID(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace

std::vector<std::pair<std::string, std::string>> streamableHTTPTransport::headers(
    bool withBody) const {
  std::vector<std::pair<std::string, std::string>> list;
  if (withBody) {
    list.emplace_back("Accept", "application/json, text/event-stream");
    list.emplace_back("Content-Type", "application/json");
  }
  addCallerHeaders(list, config_.token);
  {
    std::lock_guard lock(mu_);
    if (!sessionID_.empty()) list.emplace_back("Mcp-Session-Id", sessionID_);
    if (!negotiated_.empty()) list.emplace_back("MCP-Protocol-Version", negotiated_);
  }
  return list;
}

http::HTTPRequest streamableHTTPTransport::newRequest(std::string body, std::string method) const {
  http::HTTPRequest request{config_.url, headers(method == "POST"), std::move(body),
                            std::move(method)};
  request.sameOriginAuthorization = config_.tokenBoundToServer;
  return request;
}

void streamableHTTPTransport::noteStatus(const http::HTTPResponse& response) {
  auto challenge = unauthorizedChallengeOf(response);
  if (!challenge) return;
  std::lock_guard lock(mu_);
  challenge_ = std::move(challenge);
}

void streamableHTTPTransport::negotiated(std::string_view version) {
  std::lock_guard lock(mu_);
  negotiated_ = version;
}

bool streamableHTTPTransport::lostSession() const {
  std::lock_guard lock(mu_);
  return lost_;
}

void streamableHTTPTransport::forget() {
  joinWorker();
  std::lock_guard lock(mu_);
  sessionID_.clear();
  negotiated_.clear();
  lost_ = false;
  inbox_.clear();
}

std::optional<std::string> streamableHTTPTransport::unauthorizedChallenge() const {
  std::lock_guard lock(mu_);
  return challenge_;
}

void streamableHTTPTransport::push(item value) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(value));
  }
  arrived_.notify_all();
}

void streamableHTTPTransport::joinWorker() {
  if (worker_.joinable()) worker_.join();
}

base::Status streamableHTTPTransport::send(const outgoingMessage& message,
                                           deadlineClock::time_point deadline) {
  if (!message.id) {
    // A response to the server: inside the time left to the request it interrupts.
    http::HTTPClient client = config_.client;
    if (message.method.empty()) client.timeout = remaining(deadline);
    return post(message, client);
  }
  joinWorker();
  {
    std::lock_guard lock(mu_);
    inbox_.clear();
    awaiting_ = true;
    lost_ = false;  // only this request's own reply may say the session is gone
  }
  abandoned_ = false;
  http::HTTPRequest request = newRequest(message.text);
  request.abandoned = &abandoned_;
  worker_ = std::thread(&streamableHTTPTransport::run, this, std::move(request), message.method,
                        *message.id);
  return {};
}

base::Status streamableHTTPTransport::post(const outgoingMessage& message,
                                           const http::HTTPClient& client) {
  auto response = http::sendHTTP(client, newRequest(message.text));
  if (!response) return std::unexpected(response.error());
  noteStatus(*response);
  if (isSuccess(response->status)) return {};
  return base::fail("HTTP %d from %s: %s", response->status, config_.url, response->body);
}

// What one request's reply has shown so far.
struct streamableHTTPTransport::exchange {
  std::int64_t id = 0;
  bool events = false;
  bool answered = false;
  eventStreamReader reader;
  std::string body;  // a reply that is not an event stream
  std::optional<base::Error> error;
};

void streamableHTTPTransport::run(http::HTTPRequest request, std::string method, std::int64_t id) {
  exchange ex;
  ex.id = id;
  // Before the answer is handed over: the next request must carry the id.
  bool captured = false;
  auto captureSessionID = [&](const http::HTTPResponse& head) -> base::Status {
    if (captured || method != "initialize") return {};
    captured = true;
    const std::string* sid = head.header("Mcp-Session-Id");
    if (sid == nullptr || sid->empty()) return {};
    if (!isValidSessionID(*sid)) {
      return base::fail("MCP server at %s sent an Mcp-Session-Id with bytes outside visible ASCII",
                        config_.url);
    }
    std::lock_guard lock(mu_);
    sessionID_ = *sid;
    return {};
  };
  auto reader = [&](const http::HTTPResponse& head, std::string_view piece) {
    if (auto status = captureSessionID(head); !status) {
      ex.error = status.error();
      return false;
    }
    ex.events = isSuccess(head.status) && isEventStream(head);
    if (!ex.events) {
      ex.body.append(piece);
      return true;
    }
    std::vector<serverSentEvent> events;
    if (auto status = ex.reader.feed(piece, events); !status) {
      ex.error = base::errorf("event stream from %s: %w", config_.url, status.error());
      return false;
    }
    for (serverSentEvent& event : events) {
      // Empty data carries no message (newer servers open with such a priming event).
      if (base::isBlank(event.data)) continue;
      auto source = std::make_shared<const std::string>(std::move(event.data));
      auto shared = readServerMessage(source);
      if (!shared) {
        ex.error = base::errorf("invalid JSON-RPC message in the event stream from %s: %s",
                                config_.url, *source);
        return false;
      }
      if (jsonrpc::hasID(*shared, id) && !shared->find("method")) {
        push(incomingMessage{std::move(shared), id});
        ex.answered = true;
        return false;  // ours: the rest of the stream is of no interest
      }
      push(incomingMessage{std::move(shared), std::nullopt});
    }
    return true;
  };
  auto outcome = [&]() -> base::Result<incomingMessage> {
    auto response = http::sendHTTP(config_.client, request, reader);
    if (!response) return std::unexpected(response.error());
    noteStatus(*response);
    if (ex.error) return std::unexpected(*ex.error);
    if (auto status = captureSessionID(*response); !status) return std::unexpected(status.error());
    if (response->status == 404 && method != "initialize") {
      std::lock_guard lock(mu_);
      if (!sessionID_.empty()) {
        lost_ = true;
        return base::fail("HTTP 404 from %s: the MCP session has expired: %s", config_.url,
                          ex.body);
      }
    }
    if (!isSuccess(response->status)) {
      return base::fail("HTTP %d from %s: %s", response->status, config_.url, ex.body);
    }
    if (ex.events) {
      return base::fail("event stream from %s ended without the response to %s", config_.url,
                        method);
    }
    auto source = std::make_shared<const std::string>(std::move(ex.body));
    if (source->empty()) {
      return base::fail("empty reply from %s to %s: HTTP %d", config_.url, method,
                        response->status);
    }
    auto message = readServerMessage(source);
    if (!message) {
      return base::fail("non-JSON response from %s: %d %s", config_.url, response->status, *source);
    }
    if (!jsonrpc::hasID(*message, id) && message->find("error") == nullptr) {
      return base::fail("reply from %s is not the response to %s: %s", config_.url, method,
                        *source);
    }
    return incomingMessage{std::move(message), id};
  }();
  if (!ex.answered) push(std::move(outcome));
  std::lock_guard lock(mu_);
  awaiting_ = false;
  arrived_.notify_all();
}

// The worker's own time limit bounds the wait: the reply's time limit is the request's.
base::Result<incomingMessage> streamableHTTPTransport::next(deadlineClock::time_point) {
  std::unique_lock lock(mu_);
  arrived_.wait(lock, [this] { return !inbox_.empty() || !awaiting_; });
  if (inbox_.empty()) return base::fail("no request to %s is awaiting a reply", config_.url);
  item value = std::move(inbox_.front());
  inbox_.pop_front();
  return value;
}

void streamableHTTPTransport::close() {
  abandoned_ = true;
  joinWorker();
  std::string sessionID;
  {
    std::lock_guard lock(mu_);
    sessionID = sessionID_;
  }
  if (sessionID.empty()) return;
  http::HTTPClient client = config_.client;
  client.timeout = config_.closeTimeout;
  // 405 (the server does not end sessions on request) and failures change nothing for the user.
  (void)http::sendHTTP(client, newRequest("", "DELETE"));
  std::lock_guard lock(mu_);
  sessionID_.clear();
}

}  // namespace nimbrel::mcp
