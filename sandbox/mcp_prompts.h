// The MCP modes' prompts: one with arguments, one without.
#pragma once

#include "base/json_value.h"

namespace nimbrel::sandbox {

base::JSONArray promptDefinitions();

// The answer to prompts/get.
base::JSONValue getPrompt(const base::JSONValue& id, const base::JSONValue& params);

}  // namespace nimbrel::sandbox
