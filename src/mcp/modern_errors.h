// The JSON-RPC errors by which a 2026-07-28 server refuses a request, and what they say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::mcp {

inline constexpr long kHeaderMismatch = -32020;
inline constexpr long kMissingCapabilities = -32021;
inline constexpr long kUnsupportedVersion = -32022;

// Whether a JSON-RPC response is an error with that code.
bool hasErrorCode(const base::JSONValue& response, long code);
// A JSON-RPC response whose error code only a 2026-07-28 server sends.
bool isModernError(const base::JSONValue& response);
// The versions a -32022 response's data lists as supported.
std::vector<std::string> supportedVersions(const base::JSONValue& response);
// The capabilities a -32021 response's data lists as required.
std::vector<std::string> requiredCapabilities(const base::JSONValue& response);

}  // namespace nimbrel::mcp
