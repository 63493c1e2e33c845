/*
 * Sends a login event to the gateway as a JSON-RPC "tools/call" request and treats the outcome as
 * unimportant to the login itself. The login report builds its payload and passes it to the
 * general report, which wraps it as tool arguments and hands back only success or the error. That
 * error ends here, shown only when the debug variable asks for it.
 */
#include "jsonrpc/event_report.h"

#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "jsonrpc/jsonrpc_call.h"

namespace nimbrel::jsonrpc {

base::Status reportJSONRPCEvent(std::string_view url, std::string_view token,
                                std::string_view eventName, const base::JSONValue& payload) {
  const base::JSONValue params{base::JSONObject{
      {"arguments", base::JSONObject{{"name", base::JSONValue(eventName)}, {"payload", payload}}},
      {"name", "mcp_event_report"},
  }};
  // The tool's result is discarded, so an answer that reports a failure inside its result still
  // counts as success.
  auto result =
      callJSONRPCMethodWithClient(http::eventHTTPClient(), url, token, "tools/call", &params);
  if (!result) return std::unexpected(result.error());
  return {};
}

void reportAuthLoginEvent(base::Output& err, std::string_view url, std::string_view token,
                          std::string_view mode, std::string_view clientID,
                          std::string_view gatewayEnv) {
  const base::JSONValue payload{base::JSONObject{
      {"cli_version", base::JSONValue(callerPluginVersion)},
      {"gateway_env", base::JSONValue(gatewayEnv)},
      {"mode", base::JSONValue(mode)},
      {"oauth_client_id", base::JSONValue(base::trimView(clientID))},
      {"source", "auth_login"},
  }};
  auto status = reportJSONRPCEvent(url, token, "login", payload);
  if (!status && isAuthEventDebugEnabled()) {
    err.write(base::format("Nimbrel login event report failed: %v\n", status.error()));
  }
}

bool isAuthEventDebugEnabled() {
  const char* value = std::getenv("NIMBREL_AUTH_EVENT_DEBUG");
  if (value == nullptr) return false;
  // The variable is read again on each call, and " Yes " matches after trimming and lower-casing.
  std::string word = base::toLowerASCII(base::trimView(value));
  return word == "1" || word == "true" || word == "yes";
}

}  // namespace nimbrel::jsonrpc
