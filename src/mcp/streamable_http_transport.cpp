#include "mcp/streamable_http_transport.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "jsonrpc/jsonrpc_call.h"
#include "mcp/event_stream.h"
#include "mcp/http_exchange.h"

namespace nimbrel::mcp {
namespace {

// The worker ends at the request's time limit; this much later the wait stops regardless.
constexpr auto kWorkerGrace = std::chrono::seconds(5);
constexpr auto kPollSlice = std::chrono::milliseconds(100);
// The GET stream ends with the session, not by a time limit of its own.
constexpr std::chrono::milliseconds kListenLifetime = std::chrono::hours(24);

// Visible ASCII only: the value goes back into every later request's headers.
bool isValidSessionID(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace

// Without the wake pipe the wait still ends, at the request's time limit or the worker's end.
streamableHTTPTransport::streamableHTTPTransport(streamableHTTPConfig config)
    : config_(std::move(config)) {}

streamableHTTPTransport::~streamableHTTPTransport() { close(); }

std::vector<std::pair<std::string, std::string>> streamableHTTPTransport::headers(
    bool withBody, const outgoingMessage* message) const {
  std::vector<std::pair<std::string, std::string>> list;
  if (withBody) {
    list.emplace_back("Accept", "application/json, text/event-stream");
    list.emplace_back("Content-Type", "application/json");
  }
  addCallerHeaders(list, config_.token);
  if (message != nullptr && !message->version.empty()) {
    // 2026-07-28: no session; each request says its revision, method and name.
    list.emplace_back("MCP-Protocol-Version", message->version);
    list.emplace_back("Mcp-Method", message->method);
    if (!message->name.empty()) list.emplace_back("Mcp-Name", message->name);
    return list;
  }
  {
    std::lock_guard lock(mu_);
    if (!sessionID_.empty()) list.emplace_back("Mcp-Session-Id", sessionID_);
    if (!negotiated_.empty()) list.emplace_back("MCP-Protocol-Version", negotiated_);
  }
  return list;
}

http::HTTPRequest streamableHTTPTransport::newRequest(const outgoingMessage* message,
                                                      std::string method) const {
  std::string body = message != nullptr ? message->text : std::string();
  http::HTTPRequest request{config_.url, headers(method == "POST", message), std::move(body),
                            std::move(method)};
  request.sameOriginAuthorization = config_.tokenBoundToServer;
  return request;
}

void streamableHTTPTransport::negotiated(std::string_view version) {
  std::lock_guard lock(mu_);
  negotiated_ = version;
}

// The request's own reply said so: another request's cannot.
bool streamableHTTPTransport::lostSession(const base::Error& failure) const {
  return base::hasErrno(failure, ESTALE);
}

void streamableHTTPTransport::forget() {
  reapWorkers(true);
  stopListener();  // it listens in the session that is gone
  stopListening_ = false;
  std::lock_guard lock(mu_);
  sessionID_.clear();
  negotiated_.clear();
  inbox_.clear();
  listenRefused_ = false;  // a new session may keep the stream
}

void streamableHTTPTransport::push(item value) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(value));
  }
  wake_.ring();
}

void streamableHTTPTransport::answered() {
  {
    std::lock_guard lock(mu_);
    --unanswered_;
  }
  wake_.ring();
}

void streamableHTTPTransport::wake() {
  woken_ = true;
  wake_.ring();
}

void streamableHTTPTransport::abandon(std::int64_t id) {
  for (worker& w : workers_)
    if (w.id == id) w.abandoned = true;
}

void streamableHTTPTransport::reapWorkers(bool all) {
  std::unique_lock lock(mu_);
  if (all) {
    for (worker& w : workers_) w.abandoned = true;
    workerDone_.wait(lock, [this] {
      return std::ranges::all_of(workers_, [](const worker& w) { return w.finished; });
    });
  }
  std::erase_if(workers_, [](const worker& w) { return w.finished; });
}

void streamableHTTPTransport::stopListener() {
  stopListening_ = true;
  if (listener_.joinable()) listener_.join();
}

base::Status streamableHTTPTransport::send(const outgoingMessage& message,
                                           deadlineClock::time_point deadline) {
  if (!message.id) {
    // A response or notification: inside the time the caller gives it.
    http::HTTPClient client = config_.client;
    client.timeout = remaining(deadline);
    return post(message, client);
  }
  bool listen = false;
  reapWorkers(false);
  {
    std::lock_guard lock(mu_);
    ++unanswered_;
    listen = staying_ && !negotiated_.empty();
  }
  worker& w = workers_.emplace_back(*message.id);
  http::HTTPRequest request = newRequest(&message);
  request.abandoned = &w.abandoned;
  // 2026-07-28 has no resumption: a broken stream loses the request.
  pool_.run([this, request = std::move(request), method = message.method, id = *message.id,
             resumable = message.version.empty(),
             &w]() mutable { run(std::move(request), std::move(method), id, resumable, &w); });
  const bool mayAsk = message.method == "tools/call" || message.method == "prompts/get" ||
                      message.method == "resources/read";
  // Not before initialize has named the session, which the GET must carry.
  if (((listening_ && mayAsk) || listen) && message.version.empty()) startListener();
  return {};
}

// A stream the server ended is opened again with the next request; one it refused is not.
void streamableHTTPTransport::startListener() {
  if (listener_.joinable()) {
    if (!listenEnded_ || listenRefused_) return;
    listener_.join();
  }
  listenEnded_ = false;
  http::HTTPRequest get = newRequest(nullptr, "GET");
  get.headers.emplace_back("Accept", "text/event-stream");
  get.abandoned = &stopListening_;
  get.onHead = [this](const http::HTTPResponse& head) {
    hearing_ = isSuccess(head.status) && isEventStream(head);
    if (head.status == 405) listenRefused_ = true;  // a failure, unlike a refusal, may pass
  };
  listener_ = std::thread(&streamableHTTPTransport::listen, this, std::move(get));
}

void streamableHTTPTransport::stayOpen() {
  staying_ = true;
  // A 2026-07-28 server keeps no session, so no stream of its own either.
  bool session = false;
  {
    std::lock_guard lock(mu_);
    session = !negotiated_.empty();
  }
  if (session) startListener();
}

std::optional<streamableHTTPTransport::item> streamableHTTPTransport::takeFirst() {
  if (inbox_.empty()) return std::nullopt;
  item value = std::move(inbox_.front());
  inbox_.pop_front();
  return value;
}

base::Result<incomingMessage> streamableHTTPTransport::nextNow() {
  std::lock_guard lock(mu_);
  if (auto value = takeFirst()) return std::move(*value);
  return base::fail("nothing from %s is waiting", config_.url);
}

void streamableHTTPTransport::listen(http::HTTPRequest request) {
  eventStreamReader reader;
  auto take = [&](const http::HTTPResponse& head, std::string_view piece) {
    // 405: the server keeps no such stream; its questions come on the request's own.
    if (!isSuccess(head.status) || !isEventStream(head)) return false;
    std::vector<serverSentEvent> events;
    if (!reader.feed(piece, events)) return false;
    for (serverSentEvent& event : events) {
      if (base::isBlank(event.data)) continue;
      auto message = readServerMessage(std::make_shared<const std::string>(std::move(event.data)));
      // Only what the server sends of its own accord: requests and notifications.
      if (message != nullptr && message->find("method") != nullptr) {
        push(incomingMessage{std::move(message), std::nullopt});
      }
    }
    return true;
  };
  http::HTTPClient client = config_.client;
  client.timeout = kListenLifetime;
  (void)http::sendHTTP(client, request, take);
  hearing_ = false;
  listenEnded_ = true;
}

base::Status streamableHTTPTransport::post(const outgoingMessage& message,
                                           const http::HTTPClient& client) {
  auto response = http::sendHTTP(client, newRequest(&message));
  if (!response) return std::unexpected(response.error());
  if (isSuccess(response->status)) return {};
  base::Error failure =
      base::errorf("HTTP %d from %s: %s", response->status, config_.url, response->body);
  return std::unexpected(
      std::move(failure).withHTTPFailure(http::failureOf(*response, response->body)));
}

void streamableHTTPTransport::run(http::HTTPRequest request, std::string method, std::int64_t id,
                                  bool resumable, worker* self) {
  exchange ex;
  ex.id = id;
  ex.abandoned = &self->abandoned;
  ex.deadline = deadlineClock::now() + config_.client.timeout;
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
      // A resumed stream may replay what an earlier connection delivered.
      if (!event.id.empty() && ex.earlier.contains(event.id)) continue;
      if (!event.id.empty()) ex.delivered.insert(event.id);
      auto source = std::make_shared<const std::string>(std::move(event.data));
      auto shared = readServerMessage(source);
      if (!shared) {
        ex.error = base::errorf("invalid JSON-RPC message in the event stream from %s: %s",
                                config_.url, *source);
        return false;
      }
      if (!ex.answered && jsonrpc::hasID(*shared, id) && !shared->find("method")) {
        push(incomingMessage{std::move(shared), id});
        ex.answered = true;
        answered();
        if (!staying_) return false;  // the rest of the stream is of no interest
        continue;
      }
      push(incomingMessage{.message = std::move(shared), .stream = id});
    }
    return true;
  };
  auto outcome = [&]() -> base::Result<incomingMessage> {
    auto response = http::sendHTTP(config_.client, request, reader);
    if (!response) return std::unexpected(response.error());
    if (ex.error) return std::unexpected(*ex.error);
    if (auto status = captureSessionID(*response); !status) return std::unexpected(status.error());
    if (response->status == 404 && method != "initialize") {
      std::lock_guard lock(mu_);
      if (!sessionID_.empty()) {
        base::Error failure(
            base::format("HTTP 404 from %s: the MCP session has expired: %s", config_.url, ex.body),
            ESTALE);
        return std::unexpected(
            std::move(failure).withHTTPFailure(http::failureOf(*response, ex.body)));
      }
    }
    if (!isSuccess(response->status)) {
      base::Error failure =
          base::errorf("HTTP %d from %s: %s", response->status, config_.url, ex.body);
      return std::unexpected(
          std::move(failure).withHTTPFailure(http::failureOf(*response, std::move(ex.body))));
    }
    if (ex.events) {
      if (!ex.answered) {
        if (auto resumed = resume(ex, method, resumable, reader); !resumed) {
          return std::unexpected(resumed.error());
        }
      }
      return incomingMessage{};  // not used: the answer went to the inbox as it arrived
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
  if (!ex.answered) {
    if (outcome) {
      push(std::move(*outcome));
    } else {
      push(incomingMessage{.answers = id, .failure = std::move(outcome.error())});
    }
    answered();
  }
  {
    std::lock_guard lock(mu_);
    self->finished = true;
  }
  workerDone_.notify_all();
  wake_.ring();
}

// The worker's own time limit bounds the wait; a signal ends it at once.
base::Result<incomingMessage> streamableHTTPTransport::next(deadlineClock::time_point deadline) {
  const auto latest = deadline + kWorkerGrace;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto value = takeFirst()) return std::move(*value);
      if (woken_.exchange(false)) return std::unexpected(wokenUp());
      if (unanswered_ == 0) return base::fail("no request to %s is awaiting a reply", config_.url);
    }
    const int fd = wake_.fd();
    const auto until = fd >= 0 ? latest : std::min(latest, deadlineClock::now() + kPollSlice);
    if (!base::waitReadable(fd, until)) {
      return std::unexpected(
          base::interruptedWhile(base::format("waiting for MCP server at %s", config_.url)));
    }
    if (deadlineClock::now() >= latest) {
      return std::unexpected(base::Error(
          base::format("MCP server at %s did not answer in time", config_.url), ETIMEDOUT));
    }
    wake_.drain();
  }
}

void streamableHTTPTransport::close() {
  stopListener();
  reapWorkers(true);
  pool_.stop();
  std::string sessionID;
  {
    std::lock_guard lock(mu_);
    sessionID = sessionID_;
  }
  if (sessionID.empty()) return;
  http::HTTPClient client = config_.client;
  client.timeout = config_.closeTimeout;
  // 405 (the server does not end sessions on request) and failures change nothing for the user.
  (void)http::sendHTTP(client, newRequest(nullptr, "DELETE"));
  std::lock_guard lock(mu_);
  sessionID_.clear();
}

}  // namespace nimbrel::mcp
