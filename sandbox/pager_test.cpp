/*
 * Checks the pager at two levels: pageOf on its own, for the item range and next cursor it
 * computes and for the cursors it refuses, and pagedListMessage for the JSON-RPC text built on top
 * of it. The tests are tables of cases walked by a loop, so a new rule usually needs just a new
 * row. No state is shared between the tests.
 */
#include "pager.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel::sandbox {
namespace {

TEST(Pager, PagesAndCursors) {
  // A cursor page-N starts at item N times pageSize: with size 3 and 7 items, page-2 covers 6 to
  // 7, since the end is cut to the count.
  const Paging none{}, threes{.pageSize = 3}, repeating{.pageSize = 3, .repeatCursor = true},
      repeatingOnes{.pageSize = 1, .repeatCursor = true};
  struct Case {
    const char* name;
    std::size_t count;
    base::JSONValue cursor;  // null: no cursor member
    Paging paging;
    std::size_t from, to;
    const char* next;  // nullptr: the last page
  } cases[] = {
      {"unpaged lists ignore any cursor", 5, "anything", none, 0, 5, nullptr},
      {"first page", 7, nullptr, threes, 0, 3, "page-1"},
      {"middle page", 7, "page-1", threes, 3, 6, "page-2"},
      {"short last page", 7, "page-2", threes, 6, 7, nullptr},
      {"full last page has no next", 6, "page-1", threes, 3, 6, nullptr},
      {"a list that fits one page", 2, nullptr, threes, 0, 2, nullptr},
      {"an empty list", 0, nullptr, threes, 0, 0, nullptr},
      {"repeating cursors always name page 1", 10, "page-2", repeating, 6, 9, "page-1"},
      {"a repeating last page points back too", 2, "page-1", repeatingOnes, 1, 2, "page-1"},
      {"a repeating list that fits one page ends", 1, nullptr, repeatingOnes, 0, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null cursor in the table becomes a null pointer, which is how pageOf is told that the
    // request had no cursor member.
    auto page = pageOf(c.count, c.cursor.isNull() ? nullptr : &c.cursor, c.paging);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->from, c.from);
    EXPECT_EQ(page->to, c.to);
    // Both sides turn a missing cursor into "-", so one comparison covers last pages and pages
    // with a successor.
    EXPECT_EQ(page->nextCursor.value_or("-"), c.next ? c.next : "-");
  }
}

// The wrapping row matters because its product, 2, is a plausible start in a list of 7: a range
// check made after the multiplication would let it through.
TEST(Pager, RefusesCursorsItNeverGaveOut) {
  const Paging threes{.pageSize = 3};
  struct Case {
    std::size_t count;
    base::JSONValue cursor;
  } cases[] = {
      {7, 1},  // not a string
      {7, base::JSONObject{}},
      {7, ""},
      {7, "page-"},
      {7, "page-0"},   // the first page has no cursor
      {7, "page-3"},   // past the end
      {6, "page-2"},   // exactly at the end
      {7, "page-1x"},  // trailing text
      {7, "page--1"},
      {7, "Page-1"},  // prefix is case-sensitive
      {7, " page-1"},
      {0, "page-1"},                     // an empty list has one page
      {7, "page-18446744073709551616"},  // more than 64 bits hold
      {7, "page-6148914691236517206"},   // times 3 wraps round to 2
  };
  for (const auto& c : cases) {
    std::string shown = base::writeCompactJSON(c.cursor);
    EXPECT_FALSE(pageOf(c.count, &c.cursor, threes)) << shown << " of " << c.count;
  }
}

TEST(Pager, ListMessages) {
  base::JSONArray items = {"a", "b", "c"};
  const Paging twos{.pageSize = 2};
  struct Case {
    const char* params;
    std::string want;
  } cases[] = {
      {R"({})", R"({"id":7,"jsonrpc":"2.0","result":{"nextCursor":"page-1","things":["a","b"]}})"},
      {R"({"cursor":"page-1"})", R"({"id":7,"jsonrpc":"2.0","result":{"things":["c"]}})"},
      {R"({"cursor":"page-2"})",
       R"({"error":{"code":-32602,"message":"Invalid params: unknown cursor"},"id":7,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto params = base::parseJSON(c.params);
    ASSERT_TRUE(params);
    // The comparison is on exact text, so the wanted strings must keep the writer's compact form
    // and key order.
    EXPECT_EQ(base::writeCompactJSON(pagedListMessage(7, "things", items, *params, twos)), c.want)
        << c.params;
  }
}

}  // namespace
}  // namespace nimbrel::sandbox
