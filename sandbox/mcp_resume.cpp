// Resumption over HTTP: tools/call streams cut short on purpose, GET with Last-Event-ID
// replaying what followed, and the session's standalone GET stream for server requests.
#include "base/json_writer.h"
#include "mcp_http.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough to stay quiet, short enough to notice soon that the client has gone.
constexpr std::chrono::seconds standaloneProbe{1};

// A negative retryMs leaves the retry line out. Empty data gives an event with an ID and no
// message, a point a client can resume from: id 5 with retry 200 is "id: 5", "retry: 200", "data:"
// and a blank line.
std::string eventText(const StoredEvent& event, int retryMs) {
  std::string text = "id: " + event.id + "\n";
  if (retryMs >= 0) text += "retry: " + std::to_string(retryMs) + "\n";
  if (event.data.empty()) return text + "data:\n\n";
  return text + "event: message\ndata: " + event.data + "\n\n";
}

// Progress when the call asked for it, a log message otherwise.
base::JSONValue noteFor(const base::JSONValue& params, int step, int steps) {
  const base::JSONValue* meta = params.find("_meta");
  // The token goes back exactly as the client gave it, whether a string or a number.
  const base::JSONValue* token = meta != nullptr ? meta->find("progressToken") : nullptr;
  std::string text = "event " + std::to_string(step) + " of " + std::to_string(steps);
  base::JSONObject note{{"jsonrpc", "2.0"}};
  if (token != nullptr) {
    note.emplace("method", "notifications/progress");
    note.emplace("params", base::JSONObject{{"message", std::move(text)},
                                            {"progress", step},
                                            {"progressToken", *token},
                                            {"total", steps}});
  } else {
    note.emplace("method", "notifications/message");
    note.emplace(
        "params",
        base::JSONObject{{"data", std::move(text)}, {"level", "info"}, {"logger", "sandbox"}});
  }
  return note;
}

base::JSONValue retryJSON(int retryMs) {
  return retryMs >= 0 ? base::JSONValue(retryMs) : base::JSONValue(nullptr);
}

bool acceptsEvents(const httplib::Request& request) {
  return request.get_header_value("Accept").find("text/event-stream") != std::string::npos;
}

// One time goes to both the event store and the log, so the ms_after_cut that handleGet works out
// later counts from the moment logged here.
void recordCut(Context& context, const std::string& session, const std::string& stream,
               const std::string& lastEventID, long held, bool resumed, Clock::time_point at) {
  context.events->markCut(session, stream, at);
  context.log->record("stream_cut",
                      base::JSONObject{{"held", held},
                                       {"last_event_id", lastEventID},
                                       {"resumed", resumed},
                                       {"retry_ms", retryJSON(context.mcp->retryMs)},
                                       {"session", session},
                                       {"stream", stream}},
                      at);
}

// What followed the client's last event; with `endAgain` only what went out before the cut,
// and the stream ends once more before the answer.
void replayStream(Context& context, httplib::Response& response, const std::string& session,
                  const std::string& lastEventID, Replay replay, bool endAgain) {
  std::vector<StoredEvent> events = std::move(replay.sent);
  long held = static_cast<long>(replay.unsent.size());
  // With 2 events sent and 2 held, a plain replay writes all 4 and an endAgain replay only the
  // first 2.
  if (!endAgain) events.insert(events.end(), replay.unsent.begin(), replay.unsent.end());
  response.set_header("Cache-Control", "no-cache");
  if (endAgain) response.set_header("Connection", "close");
  // httplib calls the provider after the handler has returned, so it owns copies of what it needs.
  // The context is held by reference and must outlive the response.
  response.set_chunked_content_provider(
      "text/event-stream", [&context, session, lastEventID, held, endAgain, stream = replay.stream,
                            events = std::move(events)](std::size_t, httplib::DataSink& sink) {
        MCPStream out(&sink);
        for (const auto& event : events) {
          // False tells httplib that the response failed. No cut is recorded then, as the stream
          // didn't reach its planned end.
          if (!out.write(eventText(event, -1))) return false;
        }
        if (endAgain) {
          int retryMs = context.mcp->retryMs;
          // A block with no data line sets the client's reconnection time without delivering an
          // event.
          if (retryMs >= 0) out.write("retry: " + std::to_string(retryMs) + "\n\n");
          // With nothing to replay, the client still stands at the ID it came with.
          std::string last = events.empty() ? lastEventID : events.back().id;
          recordCut(context, session, stream, last, held, true, Clock::now());
        }
        sink.done();
        return true;
      });
}

// Serves one GET stream until the session or the server ends or a write fails. Its events have no
// id, so a client can't resume from them. The callback at the end gives back what handleGet
// claimed, after which a later GET can open a stream.
void openStandalone(Context& context, httplib::Response& response, const std::string& session) {
  response.set_header("Cache-Control", "no-cache");
  response.set_chunked_content_provider(
      "text/event-stream",
      [&context, session](std::size_t, httplib::DataSink& sink) {
        MCPStream stream(&sink);
        for (;;) {
          // An empty batch means the wait ran out with nothing queued, which is the cue for the
          // keep-alive below.
          auto messages = context.sessions->takeQueued(session, standaloneProbe);
          if (!messages) break;  // the session or the server has ended
          bool ok = true;
          for (const auto& message : *messages) {
            // Once a write has failed, `ok &&` skips the rest of the batch.
            ok = ok && stream.write("event: message\ndata: " + message + "\n\n");
          }
          if (!ok || (messages->empty() && !stream.keepAlive())) break;
        }
        sink.done();
        return true;
      },
      // Also when the provider never ran because the client left first.
      [&context, session](bool) { context.sessions->releaseStandalone(session); });
}

}  // namespace

// Sends the first part of a prepared stream and ends it, so that the client has to come back with
// GET for the rest. With cutStreamAfter 2 the data is an empty event, note 1, note 2 and the
// answer; the first two go out and two are held. The setting must be at least 1, because the last
// event sent is read at steps - 1.
void replyCut(Context& context, httplib::Response& response, const std::string& session,
              const base::JSONValue& params, const base::JSONValue& message) {
  int steps = context.mcp->cutStreamAfter;
  // Held back by the cut: the last note and the answer.
  std::vector<std::string> data{""};
  for (int step = 1; step <= steps; ++step)
    data.push_back(messageJSON(noteFor(params, step, steps)));
  data.push_back(messageJSON(message));
  // The events are handed to the store before the first byte goes out, so the held ones are there
  // however soon the client returns.
  OpenedStream opened =
      context.events->open(session, std::move(data), static_cast<std::size_t>(steps));
  response.set_header("Cache-Control", "no-cache");
  // The connection goes too, as when a server drops it, not only the response.
  response.set_header("Connection", "close");
  response.set_chunked_content_provider(
      "text/event-stream",
      [&context, session, steps, opened = std::move(opened)](std::size_t, httplib::DataSink& sink) {
        MCPStream stream(&sink);
        int retryMs = context.mcp->retryMs;
        const auto& events = opened.events;
        for (int i = 0; i < steps; ++i) {
          // Only the first event carries the retry time, as a client keeps it for the later
          // reconnect.
          if (!stream.write(eventText(events[i], i == 0 ? retryMs : -1))) return false;
        }
        // Taken before the end goes out, so the time a client waited is never overstated.
        recordCut(context, session, opened.name, events[steps - 1].id,
                  static_cast<long>(events.size()) - steps, false, Clock::now());
        sink.done();
        return true;
      });
}

// With a Last-Event-ID this replays a stored stream; without one it opens the session's standalone
// stream. Each way out calls record once, so refused attempts are logged as well.
void handleGet(Context& context, const httplib::Request& request, httplib::Response& response) {
  // Taken first, so that the server's own work doesn't lengthen the measured wait.
  auto arrival = Clock::now();
  std::optional<std::string> lastEventID;
  if (request.has_header("Last-Event-ID")) lastEventID = request.get_header_value("Last-Event-ID");
  std::optional<Replay> replay;
  if (lastEventID) {
    // Looked up before the checks below so that a refused GET is also logged with its
    // ms_after_cut. Nothing is replayed until those checks have passed.
    replay = context.events->after(request.get_header_value("Mcp-Session-Id"), *lastEventID);
  }
  base::JSONValue msAfterCut = nullptr;
  if (replay && replay->cutAt) {
    // A cut at 5000 ms and an arrival at 6200 ms give 1200.
    msAfterCut = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(arrival - *replay->cutAt).count());
  }
  base::JSONObject entry{
      {"last_event_id", lastEventID ? base::JSONValue(*lastEventID) : base::JSONValue(nullptr)},
      {"ms_after_cut", msAfterCut},
      {"session", request.has_header("Mcp-Session-Id")
                      ? base::JSONValue(request.get_header_value("Mcp-Session-Id"))
                      : base::JSONValue(nullptr)}};
  // Moves entry away, so it may run only once per request, and fields such as replayed must be
  // added before it.
  auto record = [&](const char* outcome) {
    entry.insert_or_assign("outcome", outcome);
    // httplib keeps -1 while no status is set, and such a response goes out as 200.
    entry.insert_or_assign("status", response.status == -1 ? 200 : response.status);
    context.log->record("get", std::move(entry), arrival);
  };

  if (context.mcp->refuseGet) {
    response.set_header("Allow", "POST, DELETE");
    failMCP(response, 405, -32000, "Method not allowed.");
    record("refused");
    return;
  }
  if (context.mcp->checkAccept && !acceptsEvents(request)) {
    failMCP(response, 406, -32000, "Not Acceptable: Client must accept text/event-stream");
    record("rejected");
    return;
  }
  auto session = checkSession(context, request, response);
  if (!session) {
    record("rejected");
    return;
  }
  if (lastEventID) {
    if (!replay) {
      failMCP(response, 400, -32000, "Bad Request: unknown Last-Event-ID: " + *lastEventID);
      record("unknown_event_id");
      return;
    }
    bool endAgain = context.mcp->cutResumed;
    // Counted by the rule replayStream applies, and before replay is moved into it.
    std::size_t replayed = replay->sent.size() + (endAgain ? 0 : replay->unsent.size());
    entry.emplace("replayed", static_cast<long>(replayed));
    entry.emplace("stream", replay->stream);
    record(endAgain ? "cut_again" : "replayed");
    replayStream(context, response, *session, *lastEventID, *std::move(replay), endAgain);
    return;
  }
  // A claimed stream has to be released again, which openStandalone arranges, so no early return
  // may come between the two.
  if (!context.sessions->claimStandalone(*session)) {
    failMCP(response, 409, -32000, "Conflict: Only one SSE stream is allowed per session");
    record("conflict");
    return;
  }
  // Logged before the stream opens, as that may last as long as the session.
  record("standalone");
  openStandalone(context, response, *session);
}

}  // namespace nimbrel::sandbox
