// The slow tool of both MCP modes: a call that waits long enough for a client to be seen
// cancelling it, ending its session or going away. The MCP log tells which happened.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/json_value.h"
#include "mcp_log.h"

namespace nimbrel::sandbox {

class MCPStream;
struct Context;

enum class SlowEnd { Elapsed, Cancelled, SessionDeleted, Disconnected, Stopped };

base::JSONValue slowToolDefinition();
// The call's "ms" argument, a minute when absent.
std::chrono::milliseconds slowWait(const base::JSONValue& params);
// The answer once the wait has run out.
base::JSONValue slowResult(std::chrono::milliseconds wait);

// An empty `session` (stdio) leaves the entry without one.
void recordSlowStart(MCPLog& log, const base::JSONValue& requestID, std::chrono::milliseconds wait,
                     const std::string& session);
void recordSlowEnd(MCPLog& log, const base::JSONValue& requestID, SlowEnd end,
                   const std::optional<std::string>& reason, const std::string& session);
// A notifications/cancelled as the client sent it; its request id (compact text) and reason.
struct Cancellation {
  std::string requestID;
  std::optional<std::string> reason;
};
Cancellation recordCancel(MCPLog& log, const base::JSONValue& params, const std::string& session);

// Over HTTP: waits inside the call's stream and answers only if the wait runs out.
void runSlowTool(Context& context, const std::string& session, const base::JSONValue& id,
                 const base::JSONValue& params, MCPStream& stream);

}  // namespace nimbrel::sandbox
