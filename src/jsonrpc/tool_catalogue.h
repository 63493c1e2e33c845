// tools/list and tools/call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "jsonrpc/jsonrpc_call.h"

namespace nimbrel::jsonrpc {

struct JSONSchema {
  std::string Type;
  std::string Description;
  std::vector<base::JSONValue> Enum;
  std::map<std::string, JSONSchema, std::less<>> Properties;
  std::shared_ptr<JSONSchema> Items;  // absent when null
  std::vector<std::string> Required;
  base::JSONValue AdditionalProperties;  // null when absent
};

struct JSONRPCToolDefinition {
  std::string Name;
  std::string Description;
  JSONSchema InputSchema;
};

base::Result<std::vector<JSONRPCToolDefinition>> listJSONRPCTools(std::string_view url,
                                                                  std::string_view token);
base::Result<std::vector<JSONRPCToolDefinition>> listJSONRPCToolsWithClient(
    const http::HTTPClient& client, std::string_view url, std::string_view token);
// The listing rules alone, on the result of a tools/list call (nullptr when it had none).
base::Result<std::vector<JSONRPCToolDefinition>> readToolsListResult(const base::JSONValue* result);
const JSONRPCToolDefinition* findJSONRPCTool(const std::vector<JSONRPCToolDefinition>& tools,
                                             std::string_view name);

struct toolCallResult {
  JSONRPCResult raw;         // nullptr when the reply had no result
  JSONRPCResult structured;  // a view into raw where possible
};

base::Result<toolCallResult> callJSONRPCTool(std::string_view url, std::string_view token,
                                             std::string_view toolName,
                                             const base::JSONValue& arguments);
base::Result<toolCallResult> callJSONRPCToolWithClient(const http::HTTPClient& client,
                                                       std::string_view url, std::string_view token,
                                                       std::string_view toolName,
                                                       const base::JSONValue& arguments);
// The tools/call params: {"arguments": ..., "name": ...}.
base::JSONValue toolCallParams(std::string_view toolName, const base::JSONValue& arguments);
// A tools/call result with its structured part picked out.
toolCallResult toToolCallResult(JSONRPCResult result);
JSONRPCResult extractStructuredContent(const JSONRPCResult& result);

}  // namespace nimbrel::jsonrpc
