/*
 * Checks the tool group screen and the single-tool screen as whole strings, so spacing, order and
 * blank lines all count. The helpers convert plain JSON-RPC definitions to the form the screens
 * take, capture both outputs in memory and require standard error to stay empty. The screens are
 * given their tools directly, so no server has to run.
 */
#include "cli/help_screens.h"

#include <gtest/gtest.h>

namespace nimbrel::cli {
namespace {

using jsonrpc::JSONRPCToolDefinition;
using jsonrpc::JSONSchema;

// Only printed, never contacted. The expected texts spell the address out, so a change here must
// be made there too.
const std::string kURL = "http://127.0.0.1:9/jsonrpc";

// Everything up to the first tool line. No server identity is passed, so the usage text runs
// straight into the tool heading.
const std::string kGroupHead =
    "nimbrel-cli tool\n"
    "\n"
    "Dynamic JSON-RPC tool proxy.\n"
    "\n"
    "Usage:\n"
    "  nimbrel-cli tool --help [--jsonrpc-url <url>]\n"
    "  nimbrel-cli tool <tool-name> --help [--jsonrpc-url <url>]\n"
    "  nimbrel-cli tool <tool-name> --input '<json>' [--jsonrpc-url <url>]\n"
    "  cat payload.json | nimbrel-cli tool <tool-name> [--jsonrpc-url <url>]\n"
    "\n"
    "Remote tools from http://127.0.0.1:9/jsonrpc:\n";

std::string groupHelp(std::vector<JSONRPCToolDefinition> tools) {
  base::StringOutput out, err;
  printRemoteToolGroupHelp({out, err}, kURL, mcp::asToolDefinitions(std::move(tools)));
  EXPECT_EQ(err.text(), "");
  return out.text();
}

std::string toolHelp(const JSONRPCToolDefinition& tool) {
  base::StringOutput out, err;
  printRemoteToolHelp({out, err}, kURL, mcp::asToolDefinitions({tool}).front());
  EXPECT_EQ(err.text(), "");
  return out.text();
}

// With no tools there is no name to use as an example, so the screen must end at the general help
// line.
TEST(GroupHelp, EmptyCatalogueHasNoFirstToolLine) {
  EXPECT_EQ(groupHelp({}), kGroupHead +
                               "\n"
                               "More:\n"
                               "  nimbrel-cli tool <tool-name> --help\n");
}

// Space sorts before capitals and capitals before small letters, giving " padded", "Alpha",
// "alpha", "beta". The leading space of " padded" is kept, hence three spaces in its line and two
// in the closing example.
TEST(GroupHelp, SortsByBytesAndTrimsDescriptions) {
  std::vector<JSONRPCToolDefinition> tools = {
      {"beta", "  Second.  ", {}},
      {"alpha", " \t ", {}},  // blank: the name stands alone
      {"Alpha", "Upper\nsecond line", {}},
      {" padded", "", {}},  // names are printed as received
  };
  EXPECT_EQ(groupHelp(tools), kGroupHead +
                                  "   padded\n"
                                  "  Alpha  Upper\n"
                                  "second line\n"
                                  "  alpha\n"
                                  "  beta  Second.\n"
                                  "\n"
                                  "More:\n"
                                  "  nimbrel-cli tool <tool-name> --help\n"
                                  "  nimbrel-cli tool  padded --help\n");
}

// Properties come out by name, not in the order set here: limit, side, symbol. The enum value
// 1000000 is expected as 1e+06.
TEST(ToolHelp, DescriptionAndSchemaLines) {
  JSONSchema schema;
  schema.Type = "object";
  schema.Properties["symbol"].Type = "string";
  schema.Properties["symbol"].Description = "Ticker.";
  schema.Properties["side"].Type = "string";
  schema.Properties["side"].Enum = {"buy", "sell"};
  schema.Properties["limit"].Type = "number";
  schema.Properties["limit"].Enum = {1000000, 2.5};
  schema.Required = {"symbol"};

  EXPECT_EQ(toolHelp({"quote", "  Get a quote.\n", schema}),
            "nimbrel-cli tool quote\n"
            "\n"
            "Get a quote.\n"
            "\n"
            "JSON-RPC URL: http://127.0.0.1:9/jsonrpc\n"
            "Tool name: quote\n"
            "\n"
            "Input schema:\n"
            "  - limit (number, optional) enum: 1e+06, 2.5\n"
            "  - side (string, optional) enum: buy, sell\n"
            "  - symbol (string, required) — Ticker.\n");
}

TEST(ToolHelp, BlankDescriptionAndNoProperties) {
  EXPECT_EQ(toolHelp({"ping", "   ", {}}),
            "nimbrel-cli tool ping\n"
            "\n"
            "Remote JSON-RPC tool.\n"
            "\n"
            "JSON-RPC URL: http://127.0.0.1:9/jsonrpc\n"
            "Tool name: ping\n"
            "\n"
            "Input schema:\n"
            "  - no documented properties\n");
}

}  // namespace
}  // namespace nimbrel::cli
