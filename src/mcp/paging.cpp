/*
 * Walks a cursor-paged MCP list over one session. forEachPage sends the requests, hands each
 * result to a callback and decides from nextCursor whether to go on; collectPages is built on it
 * and gathers one array member across the pages. A failed request, a callback error or a bad
 * cursor ends the walk, and collectPages then returns the error without the items gathered so far.
 */
#include "mcp/paging.h"

#include <set>
#include <string>

#include "base/format.h"

namespace nimbrel::mcp {

base::Status forEachPage(
    mcpSession& session, std::string_view method,
    const std::function<base::Result<bool>(const jsonrpc::JSONRPCResult& result)>& page) {
  std::set<std::string, std::less<>> seen;
  std::string cursor;
  for (int number = 1;; ++number) {
    // Checked before sending, so page 1000 is still requested and a 1001st is not.
    if (number > kMaxPages) {
      return base::fail("%s from %s did not end within %d pages", method, session.peer(),
                        kMaxPages);
    }
    base::JSONObject params;
    // The first request carries an empty params object rather than an empty cursor.
    if (!cursor.empty()) params.emplace("cursor", cursor);
    const base::JSONValue paramsValue(std::move(params));
    auto result = session.request(method, &paramsValue);
    if (!result) return std::unexpected(result.error());
    auto more = page(*result);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};

    const base::JSONValue* next = *result ? (*result)->find("nextCursor") : nullptr;
    if (next == nullptr || next->isNull()) return {};
    if (!next->isString()) {
      return base::fail("%s result.nextCursor from %s must be a string", method, session.peer());
    }
    // An empty cursor must stop here: the next round would leave it out and fetch the first page
    // again.
    if (next->asString().empty()) return {};
    if (!seen.insert(next->asString()).second) {
      return base::fail("%s from %s repeated the cursor %q", method, session.peer(),
                        next->asString());
    }
    cursor = next->asString();
  }
}

base::Result<base::JSONArray> collectPages(mcpSession& session, std::string_view method,
                                           std::string_view member) {
  base::JSONArray all;
  auto status =
      forEachPage(session, method, [&](const jsonrpc::JSONRPCResult& result) -> base::Result<bool> {
        const base::JSONValue* items = result ? result->find(member) : nullptr;
        if (items == nullptr || !items->isArray()) {
          return base::fail("%s result.%s from %s must be an array", method, member,
                            session.peer());
        }
        for (const base::JSONValue& item : items->asArray()) {
          // The pointer aims at the item but shares ownership of the whole reply, so one kept item
          // keeps its page's reply alive.
          all.push_back(base::JSONValue::shared(jsonrpc::JSONRPCResult(result, &item)));
        }
        return true;
      });
  if (!status) return std::unexpected(status.error());
  return all;
}

}  // namespace nimbrel::mcp
