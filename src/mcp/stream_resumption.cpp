// Resuming a Streamable HTTP reply stream that the server closed before the response
// (MCP 2025-11-25 "polling"): wait the server's retry time, then GET with Last-Event-ID.
#include <cerrno>
#include <optional>
#include <thread>

#include "base/format.h"
#include "mcp/streamable_http_transport.h"

namespace nimbrel::mcp {
namespace {

constexpr auto kDefaultRetry = std::chrono::milliseconds(1000);
constexpr int kFruitlessReconnections = 3;
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

}  // namespace

// Called by run on the worker's thread, with run's own reader: that callback pushes messages to
// the inbox and sets ex.answered, ex.error and ex.events, which are read back here after each GET.
// Success means the answer is already in the inbox.
base::Status streamableHTTPTransport::resume(exchange& ex, const std::string& method,
                                             bool resumable, const http::HTTPBodyReader& reader) {
  auto ended = [&](std::string_view why) {
    // Tagged: a 2026-07-28 session sends such a request again.
    return std::unexpected(
        base::Error(base::format("event stream from %s ended without the response to %s%s",
                                 config_.url, method, why),
                    ECONNRESET));
  };
  std::string lastID = ex.reader.lastEventID();
  // Without an event id there is no place in the stream to resume from.
  if (!resumable || lastID.empty()) return ended("");
  std::chrono::milliseconds retry =
      ex.reader.retry() ? std::chrono::milliseconds(*ex.reader.retry()) : kDefaultRetry;
  std::optional<base::Error> lastFailure;
  // Only connections that bring nothing new count towards the limit, so a server that keeps making
  // progress is bounded by ex.deadline alone.
  for (int fruitless = 0; fruitless < kFruitlessReconnections;) {
    // Never sooner than the server asked: it measures the wait.
    const auto wakeAt = deadlineClock::now() + retry;
    // Fails at once instead of sleeping: with 3 s left and a retry time of 5000 ms, no GET could
    // start in time.
    if (wakeAt >= ex.deadline) {
      return std::unexpected(base::Error(
          base::format("event stream from %s ended without the response to %s, and the time "
                       "limit of %s ends before the server's retry time",
                       config_.url, method, config_.client.timeout),
          ETIMEDOUT));
    }
    // Sleeps in slices so that an abandoned request ends its wait after about 50 ms, however long
    // the retry time is.
    while (deadlineClock::now() < wakeAt) {
      if (*ex.abandoned) return ended("");
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(kSleepSlice, wakeAt - deadlineClock::now()));
    }
    http::HTTPRequest get = newRequest(nullptr, "GET");
    get.headers.emplace_back("Accept", "text/event-stream");
    get.headers.emplace_back("Last-Event-ID", lastID);
    get.abandoned = ex.abandoned;
    http::HTTPClient client = config_.client;
    // Rounded up, so that a last 0.4 ms becomes 1 ms and not 0.
    client.timeout =
        std::chrono::ceil<std::chrono::milliseconds>(ex.deadline - deadlineClock::now());
    // The ids must move to earlier before the GET, since the reader skips a replayed event by
    // looking there. merge leaves ids already present behind in delivered, hence the clear.
    ex.earlier.merge(ex.delivered);
    ex.delivered.clear();
    // A new connection gets a new parser; the id and retry time the old one held are already in
    // lastID and retry.
    ex.reader = eventStreamReader();
    ex.events = false;
    auto response = http::sendHTTP(client, get, reader);
    if (ex.error) return std::unexpected(*ex.error);
    // Checked before the response, because the reader may cut the transfer short once it has the
    // answer.
    if (ex.answered) return {};
    if (response && response->status == 405) return ended("");  // the server cannot resume
    lastFailure.reset();
    if (!response) {
      lastFailure = response.error();
    } else if (response->status < 200 || response->status > 299 || !ex.events) {
      lastFailure = base::errorf("resuming the event stream from %s: HTTP %d: %s", config_.url,
                                 response->status, ex.body)
                        .withHTTPFailure(http::failureOf(*response, ex.body));
      // A refusal is final; a server error may pass, like a dropped connection.
      if (response->status < 500) return std::unexpected(*lastFailure);
    }
    // A connection that broke before any id keeps the earlier one, and the next GET asks from the
    // same place.
    if (!ex.reader.lastEventID().empty()) lastID = ex.reader.lastEventID();
    if (ex.reader.retry()) retry = std::chrono::milliseconds(*ex.reader.retry());
    // A replay of known events leaves delivered empty and counts as fruitless, as do events
    // without an id.
    fruitless = ex.delivered.empty() ? fruitless + 1 : 0;
    ex.body.clear();
  }
  if (lastFailure) return std::unexpected(*lastFailure);
  return ended(
      base::format("; %d reconnections in a row brought nothing", kFruitlessReconnections));
}

}  // namespace nimbrel::mcp
