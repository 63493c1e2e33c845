// Where the older HTTP+SSE transport posts messages: the URL its stream's `endpoint` event
// names, resolved against the stream's own URL and held to the stream's origin.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::mcp {

// `data` may be an absolute URL, an absolute or relative path, or a query alone. An endpoint
// on another scheme, host or port is refused: the token and every message would follow it.
base::Result<std::string> resolveSSEEndpoint(std::string_view streamURL, std::string_view data);

}  // namespace nimbrel::mcp
