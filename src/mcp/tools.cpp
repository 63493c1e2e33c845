/*
 * Converts the JSON-RPC layer's tool definitions and call results into their MCP forms, and sends
 * tools/list and tools/call over a session. Listing all tools and looking one up share a page walk
 * that ends once a callback returns false. Each entry is read by the JSON-RPC layer first, then
 * again in raw form for the members MCP adds. Two kinds of failure stay apart: a failed request is
 * an error in the Result, while a tool that reports failure is a normal value with isError set.
 */
#include "mcp/tools.h"

#include <iterator>

#include "mcp/paging.h"

namespace nimbrel::mcp {
namespace {

// Hints only: a member of the wrong kind is dropped rather than failing the list, which
// would cost the user every tool for one server's slip.
toolDefinition withMCPMembers(jsonrpc::JSONRPCToolDefinition base, const base::JSONValue& raw) {
  toolDefinition tool{std::move(base), "", nullptr, nullptr};
  if (!raw.isObject()) return tool;
  const base::JSONValue* annotations = raw.find("annotations");
  if (annotations != nullptr && annotations->isObject()) tool.annotations = *annotations;
  // The top-level title wins over the one in annotations:
  // {"title":"A","annotations":{"title":"B"}} gives "A". With neither, the title stays "".
  if (const std::string* title = raw.findString("title")) {
    tool.title = *title;
  } else if (annotations != nullptr && annotations->isObject()) {
    if (const std::string* hinted = annotations->findString("title")) tool.title = *hinted;
  }
  const base::JSONValue* schema = raw.find("outputSchema");
  if (schema != nullptr && schema->isObject()) tool.outputSchema = *schema;
  return tool;
}

// Reads the list page by page until `keep` answers false.
base::Status forEachTool(mcpSession& session, const std::function<bool(toolDefinition)>& keep) {
  return forEachPage(session, "tools/list",
                     [&](const jsonrpc::JSONRPCResult& result) -> base::Result<bool> {
                       auto tools = jsonrpc::readToolsListResult(result.get());
                       if (!tools) return std::unexpected(tools.error());
                       // Runs only after readToolsListResult has accepted the page, because
                       // find("tools") is dereferenced unchecked. Pairing by index also relies on
                       // that reader returning one definition per entry, in the same order.
                       const auto& raw = result->find("tools")->asArray();
                       for (std::size_t i = 0; i < tools->size(); ++i) {
                         if (!keep(withMCPMembers(std::move((*tools)[i]), raw[i]))) return false;
                       }
                       return true;
                     });
}

}  // namespace

std::vector<toolDefinition> asToolDefinitions(std::vector<jsonrpc::JSONRPCToolDefinition> tools) {
  std::vector<toolDefinition> out;
  out.reserve(tools.size());
  for (auto& tool : tools) out.push_back(toolDefinition{std::move(tool), "", nullptr, nullptr});
  return out;
}

toolResult asToolResult(jsonrpc::toolCallResult result) {
  const base::JSONValue* isError = result.raw ? result.raw->find("isError") : nullptr;
  // Copied into a plain bool before `result` is moved from below. Only a JSON true counts:
  // "isError": "true" or 1 leaves it false.
  bool failed = isError != nullptr && isError->isBool() && isError->asBool();
  return toolResult{std::move(result), failed, ""};
}

// The pointer refers into `tools`, so it is valid only while that vector lives unchanged. With
// duplicate names the first one is returned.
const toolDefinition* findTool(const std::vector<toolDefinition>& tools, std::string_view name) {
  for (const toolDefinition& tool : tools) {
    if (tool.Name == name) return &tool;
  }
  return nullptr;
}

base::Result<std::vector<toolDefinition>> listMCPTools(mcpSession& session) {
  std::vector<toolDefinition> all;
  auto status = forEachTool(session, [&](toolDefinition tool) {
    all.push_back(std::move(tool));
    return true;
  });
  // An error on a later page discards the tools gathered so far, so a caller gets no partial list.
  if (!status) return std::unexpected(status.error());
  return all;
}

base::Result<std::optional<toolDefinition>> findMCPTool(mcpSession& session,
                                                        std::string_view toolName) {
  // A kept session's keeper hands the definition along with a call's answer: no list to ask.
  if (const base::JSONValue* known = session.relayedTool(toolName)) {
    // Wrapped as a list of one, so that the relayed definition passes through the same reader as a
    // listed one. If that does not yield exactly one tool, the lookup falls through to the list.
    const base::JSONValue page = base::JSONObject{{"tools", base::JSONArray{*known}}};
    if (auto tools = jsonrpc::readToolsListResult(&page); tools && tools->size() == 1) {
      return withMCPMembers(std::move(tools->front()), *known);
    }
  }
  std::optional<toolDefinition> found;
  auto status = forEachTool(session, [&](toolDefinition tool) {
    if (tool.Name != toolName) return true;
    found = std::move(tool);
    return false;
  });
  if (!status) return std::unexpected(status.error());
  return found;
}

base::Result<toolResult> callMCPTool(mcpSession& session, std::string_view toolName,
                                     const base::JSONValue& arguments, bool progress) {
  base::JSONValue params = jsonrpc::toolCallParams(toolName, arguments);
  if (progress) {
    // The token is the same for every call, so it cannot tell the notifications of two calls
    // apart.
    params.mutableObject().emplace("_meta", base::JSONObject{{"progressToken", 1}});
  }
  auto result = session.request("tools/call", &params);
  if (!result) return std::unexpected(result.error());
  return asToolResult(jsonrpc::toToolCallResult(std::move(*result)));
}

bool hasStructuredContent(const toolResult& result) {
  const base::JSONValue* structured = result.raw ? result.raw->find("structuredContent") : nullptr;
  return structured != nullptr && !structured->isNull();
}

std::optional<std::string> outputSchemaProblem(const toolDefinition& tool,
                                               const toolResult& result) {
  // A failed call is exempt, as is a tool without a schema. A successful result with
  // "structuredContent": null is still reported. The text is only returned; result.problem is left
  // as it was.
  if (tool.outputSchema.isNull() || result.isError || hasStructuredContent(result)) {
    return std::nullopt;
  }
  return "tool " + tool.Name + " declares an outputSchema but its result has no structuredContent";
}

}  // namespace nimbrel::mcp
