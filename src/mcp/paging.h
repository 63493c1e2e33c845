// The cursor loop every MCP list method shares (tools, resources, templates, prompts).
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

inline constexpr int kMaxPages = 1000;

// Calls `page` with each page's result (null when the reply had none) and follows
// nextCursor until a page has none or `page` answers false. A cursor seen before, or more than
// kMaxPages pages, fails: following them would never end.
base::Status forEachPage(
    mcpSession& session, std::string_view method,
    const std::function<base::Result<bool>(const jsonrpc::JSONRPCResult& result)>& page);

// The `member` array of every page, in order. Items are shared with the replies, not copied.
base::Result<base::JSONArray> collectPages(mcpSession& session, std::string_view method,
                                           std::string_view member);

}  // namespace nimbrel::mcp
