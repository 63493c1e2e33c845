#include "mcp/tools.h"

#include <iterator>

#include "mcp/paging.h"

namespace nimbrel::mcp {
namespace {

// Hints only: a member of the wrong kind is dropped rather than failing the list, which
// would cost the user every tool for one server's slip.
void readMCPMembers(const base::JSONValue& raw, jsonrpc::JSONRPCToolDefinition& tool) {
  if (!raw.isObject()) return;
  const base::JSONValue* annotations = raw.find("annotations");
  if (annotations != nullptr && annotations->isObject()) tool.Annotations = *annotations;
  if (const std::string* title = raw.findString("title")) {
    tool.Title = *title;
  } else if (annotations != nullptr && annotations->isObject()) {
    if (const std::string* hinted = annotations->findString("title")) tool.Title = *hinted;
  }
  const base::JSONValue* schema = raw.find("outputSchema");
  if (schema != nullptr && schema->isObject()) tool.OutputSchema = *schema;
}

}  // namespace

base::Result<std::vector<jsonrpc::JSONRPCToolDefinition>> listMCPTools(mcpSession& session) {
  std::vector<jsonrpc::JSONRPCToolDefinition> all;
  auto status = forEachPage(session, "tools/list", [&](const jsonrpc::JSONRPCResult& result) {
    auto tools = jsonrpc::readToolsListResult(result.get());
    if (!tools) return base::Status(std::unexpected(tools.error()));
    const auto& raw = result->find("tools")->asArray();
    for (std::size_t i = 0; i < tools->size(); ++i) readMCPMembers(raw[i], (*tools)[i]);
    std::ranges::move(*tools, std::back_inserter(all));
    return base::Status();
  });
  if (!status) return std::unexpected(status.error());
  return all;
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

std::optional<std::string> outputSchemaProblem(const jsonrpc::JSONRPCToolDefinition& tool,
                                               const jsonrpc::toolCallResult& result) {
  if (tool.OutputSchema.isNull() || result.isError) return std::nullopt;
  const base::JSONValue* structured = result.raw ? result.raw->find("structuredContent") : nullptr;
  if (structured != nullptr && !structured->isNull()) return std::nullopt;
  return "tool " + tool.Name + " declares an outputSchema but its result has no structuredContent";
}

}  // namespace nimbrel::mcp
