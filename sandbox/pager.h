// One pager for every list the MCP modes answer (tools, resources, templates, prompts).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::sandbox {

struct Paging {
  std::size_t pageSize = 0;   // 0: everything on one page, and any cursor is ignored
  bool repeatCursor = false;  // every page but a lone one names the same next cursor ("page-1")
};

// Items [from, to) of a list, and the cursor of the page after it, if any.
struct Page {
  std::size_t from = 0;
  std::size_t to = 0;
  std::optional<std::string> nextCursor;
};

// The page that `cursor` (a request's "cursor" member, or nullptr) names in a list of `count`
// items; an error for a cursor this pager never handed out.
base::Result<Page> pageOf(std::size_t count, const base::JSONValue* cursor, const Paging& paging);

// The JSON-RPC answer to a list request: {key: the page's items, nextCursor?}, or -32602 for a
// cursor pageOf refuses.
base::JSONValue pagedListMessage(const base::JSONValue& id, std::string_view key,
                                 base::JSONArray items, const base::JSONValue& params,
                                 const Paging& paging);

}  // namespace nimbrel::sandbox
