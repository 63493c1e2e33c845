/*
 * Lists the gateway's tools and calls them by name, turning raw JSON-RPC results into typed
 * values. Both paths go through callJSONRPCMethodWithClient and hand its errors back unchanged; a
 * list result is then checked and read element by element, while a call result is kept whole
 * beside its structured part. That part often points into the raw result and shares its ownership,
 * so either can outlive the other.
 */
#include "jsonrpc/tool_catalogue.h"

#include "base/format.h"
#include "base/json_reader.h"
#include "jsonrpc/tool_definition_reader.h"

namespace nimbrel::jsonrpc {

// Fails as a whole on the first bad element, so callers never get a partial list. Reply order and
// duplicate names are kept.
base::Result<std::vector<JSONRPCToolDefinition>> readToolsListResult(
    const base::JSONValue* result) {
  if (result == nullptr || !result->isObject()) {
    return base::fail("tools/list result must be an object");
  }
  const base::JSONValue* tools = result->find("tools");
  if (tools == nullptr || !tools->isArray()) {
    return base::fail("tools/list result.tools must be an array");
  }
  std::vector<JSONRPCToolDefinition> definitions;
  definitions.reserve(tools->asArray().size());
  std::size_t index = 0;
  for (const base::JSONValue& element : tools->asArray()) {
    auto tool = readJSONRPCToolDefinition(element);
    if (!tool)
      return base::fail("failed to parse tools/list result.tools[%d]: %w", index, tool.error());
    // A missing or null name, and even a null element, reads without error as an empty Name, so
    // this check is what rejects them.
    if (tool->Name.empty())
      return base::fail("tools/list result.tools[%d].name is required", index);
    definitions.push_back(std::move(*tool));
    ++index;
  }
  return definitions;
}

base::Result<std::vector<JSONRPCToolDefinition>> listJSONRPCTools(std::string_view url,
                                                                  std::string_view token) {
  return listJSONRPCToolsWithClient(http::defaultHTTPClient(), url, token);
}

base::Result<std::vector<JSONRPCToolDefinition>> listJSONRPCToolsWithClient(
    const http::HTTPClient& client, std::string_view url, std::string_view token) {
  // An empty object rather than nullptr, so that the request carries "params":{}.
  const base::JSONValue params{base::JSONObject{}};
  auto result = callJSONRPCMethodWithClient(client, url, token, "tools/list", &params);
  if (!result) return std::unexpected(result.error());
  return readToolsListResult(result->get());
}

// The pointer leads into the caller's vector and holds only until that vector is changed or
// destroyed. Of duplicate names the first is found.
const JSONRPCToolDefinition* findJSONRPCTool(const std::vector<JSONRPCToolDefinition>& tools,
                                             std::string_view name) {
  for (const JSONRPCToolDefinition& tool : tools) {
    if (tool.Name == name) return &tool;
  }
  return nullptr;
}

base::Result<toolCallResult> callJSONRPCTool(std::string_view url, std::string_view token,
                                             std::string_view toolName,
                                             const base::JSONValue& arguments) {
  return callJSONRPCToolWithClient(http::defaultHTTPClient(), url, token, toolName, arguments);
}

base::JSONValue toolCallParams(std::string_view toolName, const base::JSONValue& arguments) {
  return base::JSONValue(base::JSONObject{
      {"arguments", arguments},
      {"name", base::JSONValue(toolName)},
  });
}

toolCallResult toToolCallResult(JSONRPCResult result) {
  // Must run before the move below, which leaves result null.
  JSONRPCResult structured = extractStructuredContent(result);
  return toolCallResult{std::move(result), std::move(structured)};
}

base::Result<toolCallResult> callJSONRPCToolWithClient(const http::HTTPClient& client,
                                                       std::string_view url, std::string_view token,
                                                       std::string_view toolName,
                                                       const base::JSONValue& arguments) {
  const base::JSONValue params = toolCallParams(toolName, arguments);
  auto result = callJSONRPCMethodWithClient(client, url, token, "tools/call", &params);
  if (!result) return std::unexpected(result.error());
  return toToolCallResult(std::move(*result));
}

// Tries structuredContent first, then the texts in content, and falls back to the whole result. A
// structuredContent of null still counts as present.
JSONRPCResult extractStructuredContent(const JSONRPCResult& result) {
  if (!result || !result->isObject()) return result;
  const base::JSONValue& object = result->resolved();
  if (const base::JSONValue* structured = object.find("structuredContent")) {
    // Points at the member but owns the whole result, which stays alive as long as this pointer
    // does.
    return JSONRPCResult(result, structured);
  }
  const base::JSONValue* content = object.find("content");
  if (content == nullptr || !content->isArray()) return result;

  std::vector<const base::JSONValue*> texts;
  for (const base::JSONValue& element : content->asArray()) {
    const base::JSONValue* text = element.find("text");
    if (text != nullptr && text->isString() && !text->asString().empty()) texts.push_back(text);
  }
  if (texts.empty()) return result;
  if (texts.size() == 1) {
    // A lone text is parsed as JSON: "42" becomes the number 42, while "hello" does not parse and
    // stays a string.
    auto parsed = base::parseJSON(texts.front()->asString());
    if (!parsed) return JSONRPCResult(result, texts.front());
    return std::make_shared<const base::JSONValue>(std::move(*parsed));
  }
  // Two or more texts are not parsed: "1" and "{}" become the array ["1","{}"].
  base::JSONArray strings;
  strings.reserve(texts.size());
  for (const base::JSONValue* text : texts) {
    strings.push_back(base::JSONValue::shared(JSONRPCResult(result, text)));
  }
  return std::make_shared<const base::JSONValue>(std::move(strings));
}

}  // namespace nimbrel::jsonrpc
