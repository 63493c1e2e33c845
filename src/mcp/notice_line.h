// Server progress and log notifications as one short line for a terminal.
#pragma once

#include <optional>
#include <string>

#include "base/json_value.h"

namespace nimbrel::mcp {

// notifications/progress and notifications/message; nothing for any other message. Control
// characters become spaces (the line goes to a terminal) and long text is cut.
std::optional<std::string> noticeLine(const base::JSONValue& message);

}  // namespace nimbrel::mcp
