// Every MCP list pages the same way: these rows run against each of them.
#include "mcp/paging.h"

#include <gtest/gtest.h>

#include "mcp/fake_transport.h"
#include "mcp/prompts.h"
#include "mcp/resources.h"
#include "mcp/tools.h"

namespace nimbrel::mcp {
namespace {

// One handshake reply serves all the rows, so it offers tools, resources and prompts together;
// listMCPPrompts, for one, checks for its feature before it sends a request.
const std::string kInitialized =
    R"({"jsonrpc":"2.0","id":@ID,"result":{"protocolVersion":"2025-06-18","capabilities":)"
    R"({"tools":{},"resources":{},"prompts":{}},"serverInfo":{"name":"s","version":"1"}}})";

// One list method under test. The listers return different types, so `list` reduces each outcome
// to plain strings or the error, and a single table of rows can check them all.
struct listMethod {
  std::string method;
  std::string member;
  std::string item;  // one element, "@N" standing for its page number
  std::function<base::Result<std::vector<std::string>>(mcpSession&)> list;
};

// Adapts a lister that yields JSON items: the result keeps only each item's `key` member, and a
// failure passes through unchanged.
template <class F>
std::function<base::Result<std::vector<std::string>>(mcpSession&)> namesOf(F list,
                                                                           std::string key) {
  return [list, key](mcpSession& session) -> base::Result<std::vector<std::string>> {
    auto items = list(session);
    if (!items) return std::unexpected(items.error());
    std::vector<std::string> names;
    for (const auto& item : *items) names.push_back(base::stringMember(item, key));
    return names;
  };
}

std::vector<listMethod> methods() {
  return {
      {"tools/list", "tools", R"({"name":"t@N","inputSchema":{}})",
       [](mcpSession& session) -> base::Result<std::vector<std::string>> {
         // Tools come back as typed entries with a Name field, not as JSON items, so namesOf
         // cannot read them.
         auto tools = listMCPTools(session);
         if (!tools) return std::unexpected(tools.error());
         std::vector<std::string> names;
         for (const auto& tool : *tools) names.push_back(tool.Name);
         return names;
       }},
      {"resources/list", "resources", R"({"uri":"r@N","name":"r"})",
       namesOf(listMCPResources, "uri")},
      {"resources/templates/list", "resourceTemplates", R"({"uriTemplate":"u@N","name":"u"})",
       namesOf(listMCPResourceTemplates, "uriTemplate")},
      {"prompts/list", "prompts", R"({"name":"p@N"})", namesOf(listMCPPrompts, "name")},
  };
}

// Runs each row against each method. The fake server answers page i with one item numbered i, so
// the joined numbers show which pages were fetched and in what order.
TEST(MCPPaging, EveryListFollowsCursorsAndStopsOnARepeat) {
  struct row {
    const char* name;
    std::vector<std::string> cursors;  // the nextCursor member of each page, as JSON ("" none)
    std::string want;                  // the listed keys, or the error with METHOD for the method
  } rows[] = {
      {"three pages", {R"("c1")", R"("c2")", ""}, "0 1 2"},
      {"an empty cursor ends", {R"("")"}, "0"},
      {"null ends too", {"null"}, "0"},
      // Following it again would loop for ever.
      {"repeated cursor",
       {R"("c1")", R"("c2")", R"("c1")"},
       "METHOD from fake repeated the cursor \"c1\""},
      {"a cursor that is no string", {"7"}, "METHOD result.nextCursor from fake must be a string"},
  };
  for (const auto& method : methods()) {
    for (const auto& r : rows) {
      SCOPED_TRACE(method.method + ": " + r.name);
      fakeTransport::record seen;
      std::vector<std::string> sentCursors;
      // The reply function holds `method` and `r` by reference, which works because the session
      // ends with each pass of the loop.
      mcpSession session(std::make_unique<fakeTransport>(
                             [&](const std::string& m, int i) -> std::vector<std::string> {
                               if (m == "initialize") return {kInitialized};
                               std::string item = method.item;
                               // Each item template needs an "@N": without one, find gives npos
                               // and replace throws.
                               item.replace(item.find("@N"), 2, std::to_string(i));
                               std::string result = "{\"" + method.member + "\":[" + item + "]";
                               // Indexing is unchecked, so a row's last cursor must be one that
                               // ends or fails the walk; otherwise a further page would read past
                               // the vector. An entry of "" leaves the member out, while R"("")"
                               // sends an empty JSON string.
                               if (!r.cursors[i].empty()) {
                                 result += ",\"nextCursor\":" + r.cursors[i];
                               }
                               // `result` is still open at this point; the first brace closes it
                               // and the second closes the reply.
                               return {R"({"jsonrpc":"2.0","id":@ID,"result":)" + result + "}}"};
                             },
                             seen),
                         sessionOptions{.protocolVersion = "2025-06-18"});
      auto listed = method.list(session);
      std::string got;
      if (listed) {
        // Dropping the first letter turns "t0", "r0", "u0" and "p0" into the same "0", so one
        // expected string fits all four methods.
        for (const auto& name : *listed) got += (got.empty() ? "" : " ") + name.substr(1);
      } else {
        got = listed.error().message();
      }
      std::string want = r.want;
      if (auto at = want.find("METHOD"); at != std::string::npos)
        want.replace(at, 6, method.method);
      EXPECT_EQ(got, want);
      // The first page asks without a cursor, the second with the first page's.
      ASSERT_GE(seen.sent.size(), 3u);
      // The handshake takes the first two messages, so index 2 is the first list request.
      EXPECT_EQ(seen.sent[2].find("cursor"), std::string::npos) << seen.sent[2];
      // Rows that stop after one page have sent exactly three messages and have no second request
      // to check.
      if (seen.sent.size() > 3) {
        EXPECT_NE(seen.sent[3].find(R"("params":{"cursor":"c1"})"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel::mcp
