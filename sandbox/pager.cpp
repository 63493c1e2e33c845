/*
 * Cuts a list into pages for a reply, using cursors of the form page-N with pages counted from 0.
 * pagedListMessage gets the range from pageOf, keeps those items and wraps them in a result, or
 * answers an error for an unknown cursor. The cursor holds the whole position, so nothing is
 * remembered between requests.
 */
#include "pager.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {

base::Result<Page> pageOf(std::size_t count, const base::JSONValue* cursor, const Paging& paging) {
  // Returning here also keeps the divisor below from being 0; the cursor isn't looked at.
  if (paging.pageSize == 0) return Page{.from = 0, .to = count};
  std::size_t page = 0;
  if (cursor != nullptr) {
    std::string_view text = cursor->isString() ? std::string_view(cursor->asString()) : "";
    // 5 is the length of "page-"; the min keeps substr from throwing on shorter text.
    std::string_view digits = text.substr(std::min<std::size_t>(5, text.size()));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
    // Compared by division: page * pageSize can wrap for a cursor with many digits.
    if (!text.starts_with("page-") || ec != std::errc() || end != digits.data() + digits.size() ||
        page == 0 || count == 0 || page > (count - 1) / paging.pageSize) {
      return base::fail("unknown cursor");
    }
  }
  // With 5 items and a page size of 2, page-2 is the last cursor accepted, as (5 - 1) / 2 is 2,
  // and covers items 4 to 5, end excluded.
  Page result{.from = page * paging.pageSize};
  result.to = std::min(count, result.from + paging.pageSize);
  // Repeating, even the last page points back, so that a list of two pages loops as well.
  if (result.to < count || (paging.repeatCursor && page > 0)) {
    result.nextCursor = "page-" + std::to_string(paging.repeatCursor ? 1 : page + 1);
  }
  return result;
}

base::JSONValue pagedListMessage(const base::JSONValue& id, std::string_view key,
                                 base::JSONArray items, const base::JSONValue& params,
                                 const Paging& paging) {
  auto page = pageOf(items.size(), params.find("cursor"), paging);
  if (!page) return errorMessage(id, -32602, "Invalid params: " + page.error().message());
  if (page->from > 0 || page->to < items.size()) {
    items = base::JSONArray(std::make_move_iterator(items.begin() + static_cast<long>(page->from)),
                            std::make_move_iterator(items.begin() + static_cast<long>(page->to)));
  }
  base::JSONObject result{{std::string(key), std::move(items)}};
  if (page->nextCursor) result.emplace("nextCursor", *page->nextCursor);
  return resultMessage(id, std::move(result));
}

}  // namespace nimbrel::sandbox
