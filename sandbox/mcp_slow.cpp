/*
 * Runs a tool call that only waits, and logs how the wait ended. runSlowTool logs the start, then
 * waits in short steps until the time is up, an interruption is reported for the session or a
 * probe write fails. Each way out logs one end entry, and only the elapsed one sends an answer.
 * recordCancel logs a cancellation and returns its request id in the same compact JSON form that
 * runSlowTool waits on, so the two can be compared as text.
 */
#include "mcp_slow.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {

namespace {

// The tool's definition states this number too, so change both together.
constexpr std::chrono::milliseconds defaultWait{60000};
// How soon a client that has gone is noticed: only a failing write tells.
constexpr std::chrono::milliseconds probeEvery{100};

const char* const definition = R"json(
 {"name": "slow", "description": "Waits, then answers; a cancellation, the session's end or the client leaving stops it without an answer.",
  "inputSchema": {"type": "object",
   "properties": {"ms": {"type": "integer", "description": "How long to wait, 60000 when absent."}}}}
)json";

const char* endName(SlowEnd end) {
  switch (end) {
    case SlowEnd::Elapsed:
      return "elapsed";
    case SlowEnd::Cancelled:
      return "cancelled";
    case SlowEnd::SessionDeleted:
      return "session_deleted";
    case SlowEnd::Disconnected:
      return "disconnected";
    case SlowEnd::Stopped:
      return "stopped";
  }
  return "?";
}

void addSession(base::JSONObject& entry, const std::string& session) {
  if (!session.empty()) entry.emplace("session", session);
}

}  // namespace

base::JSONValue slowToolDefinition() { return *base::parseJSON(definition); }

std::chrono::milliseconds slowWait(const base::JSONValue& params) {
  const base::JSONValue* arguments = params.find("arguments");
  const base::JSONValue* ms = arguments != nullptr ? arguments->find("ms") : nullptr;
  if (ms == nullptr || !ms->isNumber()) return defaultWait;
  // A negative number is raised to 0, so -5 is answered at once instead of giving a deadline in
  // the past.
  return std::chrono::milliseconds(std::max(0L, static_cast<long>(ms->asNumber())));
}

base::JSONValue slowResult(std::chrono::milliseconds wait) {
  std::string text = "waited " + std::to_string(wait.count()) + " ms";
  return base::JSONObject{
      {"content", base::JSONArray{base::JSONObject{{"text", std::move(text)}, {"type", "text"}}}}};
}

void recordSlowStart(MCPLog& log, const base::JSONValue& requestID, std::chrono::milliseconds wait,
                     const std::string& session) {
  base::JSONObject entry{{"request_id", requestID}, {"wait_ms", static_cast<long>(wait.count())}};
  addSession(entry, session);
  log.record("slow_started", std::move(entry));
}

void recordSlowEnd(MCPLog& log, const base::JSONValue& requestID, SlowEnd end,
                   const std::optional<std::string>& reason, const std::string& session) {
  base::JSONObject entry{{"outcome", endName(end)}, {"request_id", requestID}};
  if (reason) entry.emplace("reason", *reason);
  addSession(entry, session);
  log.record("slow_ended", std::move(entry));
}

Cancellation recordCancel(MCPLog& log, const base::JSONValue& params, const std::string& session) {
  const base::JSONValue* id = params.find("requestId");
  const std::string* reason = params.findString("reason");
  base::JSONObject entry{{"request_id", id != nullptr ? *id : base::JSONValue(nullptr)}};
  if (reason != nullptr) entry.emplace("reason", *reason);
  addSession(entry, session);
  log.record("cancel_received", std::move(entry));
  // Compact JSON keeps the id's type: the number 7 becomes 7, the string "7" keeps its quotes. A
  // missing id gives an empty text, which is no valid JSON and so equals no real id, while the log
  // entry shows null.
  Cancellation cancellation{.requestID = id != nullptr ? base::writeCompactJSON(*id) : ""};
  if (reason != nullptr) cancellation.reason = *reason;
  return cancellation;
}

void runSlowTool(Context& context, const std::string& session, const base::JSONValue& id,
                 const base::JSONValue& params, MCPStream& stream) {
  auto wait = slowWait(params);
  std::string idText = base::writeCompactJSON(id);
  recordSlowStart(*context.log, id, wait, session);
  // The deadline is fixed once, so time spent on probes doesn't lengthen the wait, and the steady
  // clock ignores changes to the system time.
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The cast truncates, so less than 1 ms left counts as 0 and ends the wait instead of looping
    // on zero-length steps.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      recordSlowEnd(*context.log, id, SlowEnd::Elapsed, std::nullopt, session);
      stream.send(resultMessage(id, slowResult(wait)));
      return;
    }
    // No step passes the deadline: a wait of 250 ms takes steps of about 100, 100 and 50, with a
    // probe after each.
    auto why = context.sessions->awaitInterruption(session, idText, std::min(left, probeEvery));
    if (why) {
      // A kind other than these two is logged as stopped.
      SlowEnd end = why->kind == Interruption::Cancelled      ? SlowEnd::Cancelled
                    : why->kind == Interruption::SessionEnded ? SlowEnd::SessionDeleted
                                                              : SlowEnd::Stopped;
      recordSlowEnd(*context.log, id, end, why->reason, session);
      return;
    }
    if (!stream.keepAlive()) {
      recordSlowEnd(*context.log, id, SlowEnd::Disconnected, std::nullopt, session);
      return;
    }
  }
}

}  // namespace nimbrel::sandbox
