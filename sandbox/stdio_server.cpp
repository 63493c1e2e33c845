/*
 * Runs an MCP server over standard input and output in a single thread. The loop polls for input
 * with a timeout set by the earliest slow call, answers the calls that are due, then reads a chunk
 * and handles each complete line in it. Most requests are answered on the spot through the library
 * or the catalogue, while slow calls are parked in a list until they fall due, are cancelled or
 * input ends. Each reply is one line, and a failed write ends the server with status 1.
 */
#include "stdio_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp_library.h"
#include "mcp_slow.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {
namespace {

// A write to a pipe may take only part of the text, so the loop drops what was written and goes on
// with the rest. An interrupted write is simply tried again.
bool writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One log level for the process: a stdio server has one client.
class ProcessLevel : public LevelStore {
 public:
  std::optional<std::string> level() const override { return level_; }
  void setLevel(std::string level) override { level_ = std::move(level); }

 private:
  std::optional<std::string> level_;
};

// Needs a message that has an id and a string method, since both are dereferenced unchecked;
// runStdioServer filters out the others first.
LibraryReply answer(const Catalogue& catalogue, const Paging& paging, LevelStore& levels,
                    const base::JSONValue& message) {
  const base::JSONValue& id = *message.find("id");
  const std::string& method = *message.findString("method");
  // Declared outside the condition below because params may point to it for the rest of the
  // function. Missing params and params that are not an object are both read as an empty object.
  base::JSONValue noParams = base::JSONObject{};
  const base::JSONValue* params = message.find("params");
  if (params == nullptr || !params->isObject()) params = &noParams;
  if (method == "initialize") {
    const std::string* asked = params->findString("protocolVersion");
    // Two other versions are echoed when asked for; a request for anything else, or for none, is
    // answered with 2025-06-18.
    std::string version = "2025-06-18";
    if (asked != nullptr && (*asked == "2025-03-26" || *asked == "2025-11-25")) version = *asked;
    return resultMessage(id, initializeResult(version, base::JSONObject{}));
  }
  if (method == "ping") return resultMessage(id, base::JSONObject{});
  if (method == "tools/list") {
    auto listed = base::parseJSON(*catalogue.listResultJSON(), {.keepNumberText = true});
    // The library's tools are appended before paging, so one run of cursors covers both sets and a
    // page may hold the end of one and the start of the other.
    base::JSONArray tools = listed->find("tools")->asArray();
    for (auto& tool : libraryToolDefinitions()) tools.push_back(std::move(tool));
    return pagedListMessage(id, "tools", std::move(tools), *params, paging);
  }
  // The library is asked before the catalogue. An empty result means the request is not its own,
  // so a tools/call that gets past this line is looked up in the catalogue.
  if (auto reply = answerLibrary(method, id, *params, paging, levels)) return *std::move(reply);
  if (method == "tools/call") {
    const std::string* name = params->findString("name");
    const base::JSONValue* arguments = params->find("arguments");
    base::JSONValue none = base::JSONObject{};
    if (arguments == nullptr || arguments->isNull()) arguments = &none;
    if (name == nullptr || !catalogue.has(*name)) {
      return errorMessage(id, -32602, "Unknown tool: " + (name ? *name : std::string()));
    }
    if (!arguments->isObject()) {
      return errorMessage(id, -32602, "Invalid params: arguments must be an object");
    }
    return resultMessage(
        id, *base::parseJSON(*catalogue.call(*name, *arguments), {.keepNumberText = true}));
  }
  return errorMessage(id, -32601, "Method not found: " + method);
}

using Clock = std::chrono::steady_clock;

// A parked call. The id is kept as a value for the reply and as compact JSON text for matching
// cancellations: the number 7 gives 7, while the string "7" keeps its quotes, so the two stay
// distinct.
struct SlowCall {
  base::JSONValue id;
  std::string idText;
  std::chrono::milliseconds wait;
  Clock::time_point until;
};

// Milliseconds until the first slow call is due; -1 (no limit) when none waits.
int pollTimeout(const std::vector<SlowCall>& slow) {
  if (slow.empty()) return -1;
  auto first = std::min_element(slow.begin(), slow.end(), [](const auto& a, const auto& b) {
                 return a.until < b.until;
               })->until;
  // Rounded up, because a remainder of 0.4 ms cut down to 0 would make poll return at once, again
  // and again, until the call is due. An overdue call gives 0, and waits are capped at an hour,
  // after which the loop just computes a new timeout.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// True only when params is present, which lets the caller dereference it without another check.
bool isSlowCall(const std::string& method, const base::JSONValue& message) {
  const base::JSONValue* params = message.find("params");
  return method == "tools/call" && params != nullptr &&
         base::stringMember(*params, "name") == "slow";
}

}  // namespace

int runStdioServer(const Catalogue& catalogue, const Paging& paging, MCPLog& log) {
  ProcessLevel levels;
  std::vector<SlowCall> slow;
  std::string pending;
  char buffer[65536];
  for (;;) {
    pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    int ready = ::poll(&in, 1, pollTimeout(slow));
    if (ready < 0 && errno != EINTR) return 1;
    auto now = Clock::now();
    // Runs after each poll, even when input is ready or a signal interrupted it, so steady traffic
    // cannot hold back calls that are due. Calls due in the same pass are answered in the order
    // they arrived.
    for (auto it = slow.begin(); it != slow.end();) {
      if (it->until > now) {
        ++it;
        continue;
      }
      recordSlowEnd(log, it->id, SlowEnd::Elapsed, std::nullopt, "");
      if (!writeAll(messageJSON(resultMessage(it->id, slowResult(it->wait))) + "\n")) return 1;
      it = slow.erase(it);
    }
    // Zero means the timeout ran out and a negative value here means an interrupted poll; neither
    // promises input, and read could block.
    if (ready <= 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // At end of input the parked calls are logged as disconnected and get no reply. A plain end
    // gives status 0, a read error 1.
    if (n <= 0) {
      for (const auto& call : slow) {
        recordSlowEnd(log, call.id, SlowEnd::Disconnected, std::nullopt, "");
      }
      return n == 0 ? 0 : 1;
    }
    // Chunks need not match lines: half a message stays in pending until a later read brings its
    // newline, and one read may complete several messages.
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto message = base::parseJSON(line, {.keepNumberText = true});
      const std::string* method =
          message && message->isObject() ? message->findString("method") : nullptr;
      // Tested before the id check below, because a notification carries no id and would be
      // skipped there. The cancellation is logged even if no parked call matches.
      if (method != nullptr && *method == "notifications/cancelled") {
        const base::JSONValue* params = message->find("params");
        Cancellation c = recordCancel(log, params != nullptr ? *params : base::JSONObject{}, "");
        auto call = std::find_if(slow.begin(), slow.end(),
                                 [&](const SlowCall& s) { return s.idText == c.requestID; });
        if (call != slow.end()) {
          recordSlowEnd(log, call->id, SlowEnd::Cancelled, c.reason, "");
          // Removing the entry is what stops the reply: the due pass above no longer sees the
          // call.
          slow.erase(call);
        }
        continue;
      }
      // Notifications and responses need no answer; what is not JSON-RPC gets none either.
      if (method == nullptr || message->find("id") == nullptr) continue;
      if (isSlowCall(*method, *message)) {
        const base::JSONValue& id = *message->find("id");
        auto wait = slowWait(*message->find("params"));
        recordSlowStart(log, id, wait, "");
        slow.push_back({id, base::writeCompactJSON(id), wait, Clock::now() + wait});
        continue;
      }
      LibraryReply reply = answer(catalogue, paging, levels, *message);
      // A plain value is serialized here; a streamed reply writes its own text through writeAll.
      // Both need the closing newline, and a stream that fails skips it.
      bool written = std::holds_alternative<base::JSONValue>(reply)
                         ? writeAll(messageJSON(std::get<base::JSONValue>(reply)) + "\n")
                         : std::get<StreamedMessage>(reply)(writeAll) && writeAll("\n");
      if (!written) return 1;
    }
  }
}

}  // namespace nimbrel::sandbox
