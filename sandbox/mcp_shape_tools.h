// Tools of both MCP modes whose results show the shapes a tool result can take: an error,
// structured content with and without its schema, every content type, and the log level.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace nimbrel::sandbox {

base::JSONArray shapeToolDefinitions();
bool isShapeTool(std::string_view name);
// The tools/call result; `logLevel` is what logging/setLevel last set, if anything.
base::JSONValue runShapeTool(std::string_view name, const std::optional<std::string>& logLevel);

}  // namespace nimbrel::sandbox
