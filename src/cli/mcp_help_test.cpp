/*
 * Checks the limits serverLines puts on instructions for a terminal, its unclipped output for a
 * pipe, and that plain tools add no MCP lines. The cases build a server identity by hand and
 * search the joined output, so no server is needed.
 */
#include "cli/mcp_help.h"

#include <gtest/gtest.h>

namespace nimbrel::cli {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(MCPHelp, InstructionsAreClippedOnATerminalAndWholeInAPipe) {
  mcp::serverIdentity server{
      .name = "srv", .title = "", .version = "2", .instructions = "", .capabilities = nullptr};
  std::string many;
  for (int i = 1; i <= 20; ++i) many += "line " + std::to_string(i) + "\r\n";
  // The extra line breaks must not count as hidden lines: 20 lines less the 12 shown leaves
  // exactly 8.
  server.instructions = many + "\n\n";
  std::string piped = joined(serverLines(server, false, ""));
  EXPECT_NE(piped.find("  line 20\n"), std::string::npos);
  EXPECT_EQ(piped.find("more lines"), std::string::npos);
  EXPECT_EQ(piped.find('\r'), std::string::npos);

  std::string shown = joined(serverLines(server, true, "  "));
  // Four spaces are the caller's indent of two plus the two that instruction lines add.
  EXPECT_NE(shown.find("    line 12\n    ... 8 more lines (pipe the help to read them all)\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("line 13"), std::string::npos);

  // Long lines are held to the room left, and a long first paragraph is cut, not dropped.
  server.instructions = std::string(1000, 'a') + "\n" + std::string(1000, 'b') + "\nc";
  shown = joined(serverLines(server, true, ""));
  EXPECT_NE(shown.find(std::string(1000, 'a') + "\n"), std::string::npos);
  // The 1000 bytes of the first line leave 200 of the 1200, so a run of 300 can't appear.
  EXPECT_EQ(shown.find(std::string(300, 'b')), std::string::npos);
  EXPECT_NE(shown.find("bbb..."), std::string::npos) << shown;
  EXPECT_NE(shown.find("... 1 more line (pipe"), std::string::npos) << shown;
  server.instructions = std::string(5000, 'x');
  shown = joined(serverLines(server, true, ""));
  EXPECT_NE(shown.find("  xxx"), std::string::npos);
  // The margin over 1200 bytes holds the "Server:" and "Instructions:" lines and the indent.
  EXPECT_LT(shown.size(), 1300u);

  // Escapes from the server never reach the terminal as such.
  server.instructions = "red \x1b[31mtext";
  EXPECT_EQ(joined(serverLines(server, true, "")).find('\x1b'), std::string::npos);
}

TEST(MCPHelp, APlainGatewayToolHasNoMCPLines) {
  EXPECT_TRUE(serverLines(mcp::serverIdentity{}, true, "").empty());
  EXPECT_TRUE(mcpToolLines(mcp::toolDefinition{}).empty());
}

}  // namespace
}  // namespace nimbrel::cli
