/*
 * Small stateless helpers used around an HTTP exchange: they add the caller's headers, classify a
 * reply by status and media type, parse a message's text and turn a deadline into a time limit.
 */
#include "mcp/http_exchange.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/text.h"
#include "jsonrpc/jsonrpc_call.h"

namespace nimbrel::mcp {
namespace {

// Members whose values stay unparsed text until looked into, as in the gateway's replies.
constexpr std::size_t kLazyDepth = 2;

}  // namespace

void addCallerHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& token) {
  jsonrpc::applyDefaultCallerHeaders(headers);
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool isEventStream(const http::HTTPResponse& head) {
  const std::string* type = head.header("Content-Type");
  // A reply without the header is no event stream; the prefix test lets parameters through, as in
  // "Text/Event-Stream; charset=utf-8".
  return type != nullptr &&
         base::startsWith(base::toLowerASCII(base::trim(*type)), "text/event-stream");
}

std::shared_ptr<const base::JSONValue> readServerMessage(
    const std::shared_ptr<const std::string>& text) {
  auto message = base::parseJSONLazily(text, kLazyDepth);
  if (!message || !message->isObject()) return nullptr;
  return std::make_shared<const base::JSONValue>(std::move(*message));
}

std::chrono::milliseconds remaining(deadlineClock::time_point deadline) {
  // Rounded up, so 0.4 ms left gives 1 ms, not 0; a deadline already past gives zero or less,
  // which the maximum below raises to 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - deadlineClock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace nimbrel::mcp
