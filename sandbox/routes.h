// The sandbox's HTTP routes: gateway, OAuth portal and the inspection endpoints for tests.
#pragma once

#include <string>

#include "authorization_server.h"
#include "base/text.h"
#include "catalogue.h"
#include "httplib.h"
#include "mcp_event_store.h"
#include "mcp_log.h"
#include "mcp_sessions.h"
#include "options.h"
#include "state.h"

namespace nimbrel::sandbox {

inline constexpr const char* gatewayPath = "/mcp/nimbrel/jsonrpc/sandbox";
inline constexpr const char* oauthPath = "/oauth";
inline constexpr const char* mcpPath = "/mcp";

struct Context {
  State& state;
  const Catalogue& catalogue;
  StopSignal& stop;
  int delayMs = 0;
  bool autoApprove = false;
  const MCPOptions* mcp = nullptr;
  MCPSessions* sessions = nullptr;
  bool mcpNeedsToken = false;
  AuthorizationServer* authorization = nullptr;  // set: the MCP endpoint takes only its tokens
  MCPLog* log = nullptr;
  EventStore* events = nullptr;
};

void installGateway(httplib::Server& server, Context& context);
void installPortal(httplib::Server& server, Context& context);
void installInspection(httplib::Server& server, Context& context);
void installMCP(httplib::Server& server, Context& context);

// Method, path, query, headers (names lower-cased, Authorization left out) and body (the
// first MiB; body_bytes tells the whole size).
base::JSONValue describeRequest(const httplib::Request& request);
using base::htmlEscape;

}  // namespace nimbrel::sandbox
