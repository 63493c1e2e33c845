// One JSON-RPC 2.0 request to the gateway and the interpretation of its reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/version.h"
#include "http/http_client.h"

namespace nimbrel::jsonrpc {

// Sent as X-Quib-Caller-Plugin-Version.
inline constexpr std::string_view callerPluginVersion = base::cliVersion;

// The reply's "result"; nullptr when it was absent or null. Shared so that callers can hand
// out views of parts of a large result without copying it.
using JSONRPCResult = std::shared_ptr<const base::JSONValue>;

// `params` nullptr leaves "params" out of the request.
base::Result<JSONRPCResult> callJSONRPCMethodWithClient(const http::HTTPClient& client,
                                                        std::string_view url,
                                                        std::string_view token,
                                                        std::string_view method,
                                                        const base::JSONValue* params);
base::Result<JSONRPCResult> callJSONRPCMethod(std::string_view url, std::string_view token,
                                              std::string_view method,
                                              const base::JSONValue* params);
void applyDefaultCallerHeaders(std::vector<std::pair<std::string, std::string>>& headers);

// Whether the message carries this numeric id.
bool hasID(const base::JSONValue& message, std::int64_t id);

// A compact request object; `params` nullptr leaves "params" out.
std::string requestDocument(std::int64_t id, std::string_view method,
                            const base::JSONValue* params);
// The result of one JSON-RPC response object, or the error it carries.
base::Result<JSONRPCResult> resultOfResponse(std::shared_ptr<const base::JSONValue> reply);

}  // namespace nimbrel::jsonrpc
