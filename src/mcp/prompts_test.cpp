/*
 * Tests the argument check, the exact prompts/get request and the lenient reading of a prompt
 * entry. Only the request test needs a session, which runs over a fake transport that records what
 * was sent; the others work on parsed JSON alone.
 */
#include "mcp/prompts.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "mcp/fake_transport.h"

namespace nimbrel::mcp {
namespace {

// The messages are compared whole, so rewording one in checkPromptArguments means changing these
// rows. Each failing row has a single bad value, which keeps the outcome independent of member
// order.
TEST(MCPPrompts, ArgumentsMustBeStrings) {
  struct row {
    std::string input;
    std::string want;  // "" when accepted
  } rows[] = {
      {R"({})", ""},
      {R"({"city":"Oslo","state":""})", ""},
      {R"({"city":"Oslo","count":3})",
       R"(prompt argument "count" must be a string (MCP prompt arguments are text), found a number)"},
      {R"({"flag":true})",
       R"(prompt argument "flag" must be a string (MCP prompt arguments are text), found a boolean)"},
      {R"({"x":null})",
       R"(prompt argument "x" must be a string (MCP prompt arguments are text), found null)"},
      {R"({"o":{"a":"b"}})",
       R"(prompt argument "o" must be a string (MCP prompt arguments are text), found an object)"},
  };
  for (const auto& r : rows) {
    auto value = base::parseJSON(r.input, {.keepNumberText = true});
    ASSERT_TRUE(value);
    auto checked = checkPromptArguments(*value);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), r.want) << r.input;
  }
}

TEST(MCPPrompts, GetSendsArgumentsOnlyWhenThereAreSome) {
  // The two cases sit on either side of the rule: {} must vanish from the params, one city must be
  // sent.
  for (std::string arguments : {std::string(R"({})"), std::string(R"({"city":"Oslo"})")}) {
    fakeTransport::record seen;
    mcpSession session(
        std::make_unique<fakeTransport>(
            [](const std::string& method, int) -> std::vector<std::string> {
              // The handshake reply has to offer prompts, or getMCPPrompt would stop at its
              // feature check.
              if (method == "initialize") {
                return {R"({"jsonrpc":"2.0","id":@ID,"result":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{"prompts":{}},"serverInfo":{"name":"s"}}})"};
              }
              return {R"({"jsonrpc":"2.0","id":@ID,"result":{"messages":[]}})"};
            },
            seen),
        sessionOptions{.protocolVersion = "2025-06-18"});
    auto got = getMCPPrompt(session, "greet", *base::parseJSON(arguments));
    ASSERT_TRUE(got) << got.error().message();
    std::string params = arguments == "{}" ? R"({"name":"greet"})"
                                           : R"({"arguments":{"city":"Oslo"},"name":"greet"})";
    // The whole message is compared as text, so member order counts: "arguments" comes before
    // "name" although the code adds the name first. The id is 2 because initialize was the
    // session's earlier request.
    EXPECT_EQ(seen.sent.back(),
              R"({"id":2,"jsonrpc":"2.0","method":"prompts/get","params":)" + params + "}");
  }
}

// The title is the number 7 and one `required` is a string; each mistyped member is dropped alone,
// and its neighbours are still read.
TEST(MCPPrompts, DescribeReadsWhatHelpShowsAndSkipsWhatIsMistyped) {
  auto item = base::parseJSON(
      R"({"name":"greet","title":7,"description":"Says hello","arguments":[)"
      R"({"name":"city","required":true},{"name":"tone","description":"how","required":"yes"}]})");
  promptEntry prompt = describePrompt(*item);
  EXPECT_EQ(prompt.name, "greet");
  EXPECT_EQ(prompt.title, "");
  ASSERT_EQ(prompt.arguments.size(), 2u);
  EXPECT_TRUE(prompt.arguments[0].required);
  EXPECT_FALSE(prompt.arguments[1].required);  // "yes" is no boolean
  EXPECT_EQ(prompt.arguments[1].description, "how");
}

}  // namespace
}  // namespace nimbrel::mcp
