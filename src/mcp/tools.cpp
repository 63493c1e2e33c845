#include "mcp/tools.h"

#include <set>
#include <string>

#include "base/format.h"

namespace nimbrel::mcp {

base::Result<std::vector<jsonrpc::JSONRPCToolDefinition>> listMCPTools(mcpSession& session) {
  std::vector<jsonrpc::JSONRPCToolDefinition> all;
  std::set<std::string, std::less<>> seen;
  std::string cursor;
  for (int page = 1;; ++page) {
    if (page > kMaxToolPages) {
      return base::fail("tools/list from %s did not end within %d pages", session.peer(),
                        kMaxToolPages);
    }
    base::JSONObject params;
    if (!cursor.empty()) params.emplace("cursor", cursor);
    const base::JSONValue paramsValue(std::move(params));
    auto result = session.request("tools/list", &paramsValue);
    if (!result) return std::unexpected(result.error());
    auto tools = jsonrpc::readToolsListResult(result->get());
    if (!tools) return std::unexpected(tools.error());
    std::ranges::move(*tools, std::back_inserter(all));

    const base::JSONValue* next = (*result)->find("nextCursor");
    if (next == nullptr || next->isNull()) return all;
    if (!next->isString()) {
      return base::fail("tools/list result.nextCursor from %s must be a string", session.peer());
    }
    if (next->asString().empty()) return all;
    if (!seen.insert(next->asString()).second) {
      // Following it would loop for ever.
      return base::fail("tools/list from %s repeated the cursor %q", session.peer(),
                        next->asString());
    }
    cursor = next->asString();
  }
}

base::Result<jsonrpc::toolCallResult> callMCPTool(mcpSession& session, std::string_view toolName,
                                                  const base::JSONValue& arguments, bool progress) {
  base::JSONValue params = jsonrpc::toolCallParams(toolName, arguments);
  if (progress) {
    params.mutableObject().emplace("_meta", base::JSONObject{{"progressToken", 1}});
  }
  auto result = session.request("tools/call", &params);
  if (!result) return std::unexpected(result.error());
  return jsonrpc::toToolCallResult(std::move(*result));
}

}  // namespace nimbrel::mcp
