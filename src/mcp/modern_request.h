// What a 2026-07-28 request carries in place of the initialize handshake: the `_meta` keys on
// every request, the headers that repeat them over HTTP, and the result's `resultType`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::mcp {

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";

struct requestEnvelope {
  std::string protocolVersion;
  base::JSONValue capabilities = base::JSONObject{};
  std::string logLevel;  // "" = no log messages for the request
};

// The params with the envelope's keys added to `_meta` (keys already there are kept).
base::JSONValue withRequestMeta(const base::JSONValue* params, const requestEnvelope& envelope);
// The Mcp-Name header's value: the tool or prompt name, or the resource URI; "" for others.
std::string requestName(std::string_view method, const base::JSONValue* params);
// A header value as it may go on the wire: text that is not plain visible ASCII, or that starts
// or ends with a space, goes as =?base64?…?= of its UTF-8 bytes.
std::string headerSafeValue(std::string_view value);

enum class resultKind { complete, inputRequired };
// Absent `resultType` is a complete result, as every earlier revision sends it.
base::Result<resultKind> readResultType(const base::JSONValue& result);

}  // namespace nimbrel::mcp
