#include "mcp/session.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/version.h"
#include "mcp/event_stream.h"
#include "mcp/notice_line.h"

namespace nimbrel::mcp {
namespace {

using clock = std::chrono::steady_clock;
using jsonrpc::JSONRPCResult;

// Members whose values stay unparsed text until looked into, as in the gateway's replies.
constexpr std::size_t kLazyDepth = 2;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool isEventStream(const http::HTTPResponse& head) {
  const std::string* type = head.header("Content-Type");
  return type != nullptr &&
         base::startsWith(base::toLowerASCII(base::trim(*type)), "text/event-stream");
}

// Visible ASCII only: the value goes back into every later request's headers.
bool isValidSessionID(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool hasID(const base::JSONValue& message, std::int64_t id) {
  const base::JSONValue* value = message.find("id");
  return value != nullptr && value->isNumber() && value->asNumber() == static_cast<double>(id);
}

std::chrono::milliseconds remaining(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

struct mcpSession::exchangeOutcome {
  std::int64_t id = 0;
  bool events = false;
  eventStreamReader reader;
  std::string body;  // a reply that is not an event stream
  std::shared_ptr<const base::JSONValue> response;
  std::optional<base::Error> error;
};

std::vector<std::pair<std::string, std::string>> mcpSession::headers(bool withBody) const {
  std::vector<std::pair<std::string, std::string>> list;
  if (withBody) {
    list.emplace_back("Accept", "application/json, text/event-stream");
    list.emplace_back("Content-Type", "application/json");
  }
  jsonrpc::applyDefaultCallerHeaders(list);
  if (!config_.token.empty()) list.emplace_back("Authorization", "Bearer " + config_.token);
  if (!sessionID_.empty()) list.emplace_back("Mcp-Session-Id", sessionID_);
  if (!negotiated_.empty()) list.emplace_back("MCP-Protocol-Version", negotiated_);
  return list;
}

base::JSONValue initializeParams() {
  return base::JSONObject{
      {"capabilities", base::JSONObject{}},
      {"clientInfo", base::JSONObject{{"name", "nimbrel-cli"}, {"version", base::cliVersion}}},
      {"protocolVersion", kProtocolVersion},
  };
}

http::HTTPRequest mcpSession::newRequest(std::string body, std::string method) const {
  http::HTTPRequest request{config_.url, headers(method == "POST"), std::move(body),
                            std::move(method)};
  request.sameOriginAuthorization = config_.tokenBoundToServer;
  return request;
}

void mcpSession::noteStatus(const http::HTTPResponse& response) {
  if (response.status != 401) return;
  const std::string* header = response.header("WWW-Authenticate");
  challenge_ = header != nullptr ? *header : "";
}

base::Result<JSONRPCResult> mcpSession::request(std::string_view method,
                                                const base::JSONValue* params) {
  for (;;) {
    if (!opened_) {
      if (auto status = open(); !status) return std::unexpected(status.error());
    }
    bool expired = false;
    auto result = send(method, params, expired);
    if (!expired || renewed_) return result;
    // The server forgot the session: the next initialize goes without the old id.
    renewed_ = true;
    opened_ = false;
    sessionID_.clear();
    negotiated_.clear();
  }
}

base::Status mcpSession::open() {
  const base::JSONValue params = initializeParams();
  bool expired = false;
  auto result = send("initialize", &params, expired);
  if (!result) return std::unexpected(result.error());
  const std::string* version = *result ? (*result)->findString("protocolVersion") : nullptr;
  if (version == nullptr) {
    return base::fail("initialize result from %s has no protocolVersion", config_.url);
  }
  if (std::ranges::find(kKnownProtocolVersions, *version) == std::end(kKnownProtocolVersions)) {
    return base::fail(
        "MCP server at %s speaks protocol version %q; this program speaks 2025-03-26, "
        "2025-06-18 and 2025-11-25",
        config_.url, *version);
  }
  negotiated_ = *version;
  if (auto status = notify("notifications/initialized", expired); !status) return status;
  opened_ = true;
  return {};
}

base::Status mcpSession::notify(std::string_view method, bool& expired) {
  std::string body = R"({"jsonrpc":"2.0","method":)";
  base::appendCompactJSON(body, base::JSONValue(method));
  body += '}';
  auto response = http::sendHTTP(config_.client, newRequest(std::move(body)));
  if (!response) return std::unexpected(response.error());
  noteStatus(*response);
  if (isSuccess(response->status)) return {};
  expired = response->status == 404 && !sessionID_.empty();
  return base::fail("HTTP %d from %s: %s", response->status, config_.url, response->body);
}

base::Result<JSONRPCResult> mcpSession::send(std::string_view method, const base::JSONValue* params,
                                             bool& expired) {
  exchangeOutcome outcome;
  outcome.id = nextID_++;
  http::HTTPRequest request = newRequest(jsonrpc::requestDocument(outcome.id, method, params));
  const auto deadline = clock::now() + config_.client.timeout;

  auto reader = [&](const http::HTTPResponse& head, std::string_view piece) {
    outcome.events = isSuccess(head.status) && isEventStream(head);
    if (!outcome.events) {
      outcome.body.append(piece);
      return true;
    }
    std::vector<serverSentEvent> events;
    if (auto status = outcome.reader.feed(piece, events); !status) {
      outcome.error = base::errorf("event stream from %s: %w", config_.url, status.error());
      return false;
    }
    for (serverSentEvent& event : events) {
      // Empty data carries no message (newer servers open with such a priming event).
      if (base::isBlank(event.data)) continue;
      auto source = std::make_shared<const std::string>(std::move(event.data));
      auto message = base::parseJSONLazily(source, kLazyDepth);
      if (!message || !message->isObject()) {
        outcome.error = base::errorf("invalid JSON-RPC message in the event stream from %s: %s",
                                     config_.url, *source);
        return false;
      }
      if (hasID(*message, outcome.id) && !message->find("method")) {
        outcome.response = std::make_shared<const base::JSONValue>(std::move(*message));
        return false;  // ours: the rest of the stream is of no interest
      }
      handleMessage(*message, deadline);
    }
    return true;
  };
  auto response = http::sendHTTP(config_.client, request, reader);
  if (!response) return std::unexpected(response.error());
  noteStatus(*response);
  if (outcome.error) return std::unexpected(*outcome.error);

  if (method == "initialize") {
    if (const std::string* id = response->header("Mcp-Session-Id"); id != nullptr && !id->empty()) {
      if (!isValidSessionID(*id)) {
        return base::fail(
            "MCP server at %s sent an Mcp-Session-Id with bytes outside visible ASCII",
            config_.url);
      }
      sessionID_ = *id;
    }
  }
  if (response->status == 404 && !sessionID_.empty() && method != "initialize") {
    expired = true;
    return base::fail("HTTP 404 from %s: the MCP session has expired: %s", config_.url,
                      outcome.body);
  }
  if (!isSuccess(response->status)) {
    return base::fail("HTTP %d from %s: %s", response->status, config_.url, outcome.body);
  }
  if (outcome.events) {
    if (!outcome.response) {
      return base::fail("event stream from %s ended without the response to %s", config_.url,
                        method);
    }
    return jsonrpc::resultOfResponse(std::move(outcome.response));
  }
  auto source = std::make_shared<const std::string>(std::move(outcome.body));
  if (source->empty()) {
    return base::fail("empty reply from %s to %s: HTTP %d", config_.url, method, response->status);
  }
  auto message = base::parseJSONLazily(source, kLazyDepth);
  if (!message || !message->isObject()) {
    return base::fail("non-JSON response from %s: %d %s", config_.url, response->status, *source);
  }
  if (!hasID(*message, outcome.id) && message->find("error") == nullptr) {
    return base::fail("reply from %s is not the response to %s: %s", config_.url, method, *source);
  }
  return jsonrpc::resultOfResponse(std::make_shared<const base::JSONValue>(std::move(*message)));
}

void mcpSession::handleMessage(const base::JSONValue& message, clock::time_point deadline) {
  const std::string* method = message.findString("method");
  if (method == nullptr) return;  // a response to something else
  if (const base::JSONValue* id = message.find("id"); id != nullptr && !id->isNull()) {
    answer(*id, *method, deadline);
    return;
  }
  if (config_.onNotice) {
    if (auto line = noticeLine(message)) config_.onNotice(*line);
  }
}

// A server request is answered by a POST of its own, inside the time left to ours.
void mcpSession::answer(const base::JSONValue& id, std::string_view method,
                        clock::time_point deadline) {
  std::string body = R"({"id":)";
  base::appendCompactJSON(body, id);
  if (method == "ping") {
    body += R"(,"jsonrpc":"2.0","result":{}})";
  } else {
    // This client offers no capabilities, so every other request is unknown to it.
    body += R"(,"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})";
  }
  http::HTTPClient client = config_.client;
  client.timeout = remaining(deadline);
  // Best effort: our own response may still arrive, and if not, its absence is the error.
  (void)http::sendHTTP(client, newRequest(std::move(body)));
}

void mcpSession::close() {
  if (sessionID_.empty()) return;
  http::HTTPClient client = config_.client;
  client.timeout = config_.closeTimeout;
  // 405 (the server does not end sessions on request) and failures change nothing for the user.
  (void)http::sendHTTP(client, newRequest("", "DELETE"));
  sessionID_.clear();
  opened_ = false;
}

}  // namespace nimbrel::mcp
