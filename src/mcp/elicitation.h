// Questions a server asks the user (MCP elicitation, form mode), answered without a person: a
// command-line client run by programs cannot stop to ask.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::mcp {

enum class elicitationPolicy { none, decline, defaults };

std::optional<elicitationPolicy> parseElicitationPolicy(std::string_view text);

// What the client declares: form-mode elicitation, only when it answers questions.
base::JSONValue clientCapabilities(elicitationPolicy policy);

struct elicitationAnswer {
  base::JSONValue result;  // {"action": ...} and, on accept, "content"
  std::string warning;     // why a question with defaults was declined ("" when it was not)
};

// The answer to one elicitation/create request's params. `defaults` accepts with each field's
// schema default; a required field without one, or a question not in form mode, is declined.
elicitationAnswer answerElicitation(const base::JSONValue& params, elicitationPolicy policy);

}  // namespace nimbrel::mcp
