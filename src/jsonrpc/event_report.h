// Best-effort reports to the gateway after a login.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"

namespace nimbrel::jsonrpc {

base::Status reportJSONRPCEvent(std::string_view url, std::string_view token,
                                std::string_view eventName, const base::JSONValue& payload);
// Never fails; writes one debug line to `err` on failure when NIMBREL_AUTH_EVENT_DEBUG is on.
void reportAuthLoginEvent(base::Output& err, std::string_view url, std::string_view token,
                          std::string_view mode, std::string_view clientID,
                          std::string_view gatewayEnv);
bool isAuthEventDebugEnabled();

}  // namespace nimbrel::jsonrpc
