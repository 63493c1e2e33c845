#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace nimbrel::cli {
namespace {

TEST(CommandLine, Grammar) {
  struct Case {
    std::vector<std::string> tokens;
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>, std::less<>> flags;
    std::set<std::string, std::less<>> boolFlags;
  } cases[] = {
      // blank tokens skipped; a single dash is positional; an untrimmed " --x" is positional
      {{"", "  ", "tool", "-x", "-", " --x"}, {"tool", "-x", "-", " --x"}, {}, {}},
      // --k=a=b, --=v, and a lone -- taking the next word
      {{"--k=a=b", "--=v", "--", "w"}, {}, {{"k", {"a=b"}}, {"", {"v", "w"}}}, {}},
      // a presence flag swallows the next word
      {{"tool", "--dry-run", "my_tool", "--input", "{}"},
       {"tool"},
       {{"dry-run", {"my_tool"}}, {"input", {"{}"}}},
       {}},
      // last, or before another flag: presence only
      {{"tool", "x", "--dry-run", "--help"}, {"tool", "x"}, {}, {"dry-run", "help"}},
      // empty values are values; repeated flags accumulate; flags before the group word
      {{"--gateway-env", "dev", "tool", "x", "--input", "", "--input="},
       {"tool", "x"},
       {{"gateway-env", {"dev"}}, {"input", {"", ""}}},
       {}},
      {{"--jsonrpc-url", "a", "--jsonrpc-url", "b", "--jsonrpc-url"},
       {},
       {{"jsonrpc-url", {"a", "b"}}},
       {"jsonrpc-url"}},
  };
  for (const auto& c : cases) {
    commandLine cl = parseArgv(c.tokens);
    EXPECT_EQ(cl.args, c.args);
    EXPECT_EQ(cl.flags, c.flags);
    EXPECT_EQ(cl.boolFlags, c.boolFlags);
  }
  commandLine cl = parseArgv({"--jsonrpc-url", "a", "--jsonrpc-url", "b", "--input", ""});
  EXPECT_EQ(getFlag(cl, "jsonrpc-url"), "b");
  EXPECT_TRUE(hasFlag(cl, "input"));
  EXPECT_EQ(getFlag(cl, "input"), "");
  EXPECT_FALSE(hasFlag(cl, "help"));
  EXPECT_EQ(getFlag(parseArgv({"--help"}), "help"), "");
}

}  // namespace
}  // namespace nimbrel::cli
