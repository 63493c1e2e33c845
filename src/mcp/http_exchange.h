// What the MCP transports over HTTP share: the headers every request carries and how a reply
// and the messages in it are read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "http/http_client.h"
#include "mcp/transport.h"

namespace nimbrel::mcp {

void addCallerHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& token);

bool isSuccess(long status);
bool isEventStream(const http::HTTPResponse& head);

// One JSON-RPC message from the server; nullptr when the text is not a JSON object.
std::shared_ptr<const base::JSONValue> readServerMessage(
    const std::shared_ptr<const std::string>& text);

// The time left before the deadline, never less than a millisecond (an HTTP time limit of 0
// would mean none).
std::chrono::milliseconds remaining(deadlineClock::time_point deadline);

}  // namespace nimbrel::mcp
