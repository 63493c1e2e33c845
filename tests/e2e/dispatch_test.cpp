// Command-line dispatch through the built binary: version, retired and unknown groups.
#include <gtest/gtest.h>

#include "harness.h"

namespace nimbrel::e2e {
namespace {

// The version request is honoured wherever the flag stands: after a complete command, before a
// further word, next to --help, and behind the retired group "trade", which on its own is a
// failure. A value given to the flag, as in "--version=x", changes nothing.
TEST(Dispatch, VersionWinsEverywhere) {
  TempDir home;
  const std::vector<std::vector<std::string>> lines = {
      {"--version"},
      {"version"},
      {"--version=x"},
      {"--version", "anything"},
      {"auth", "login", "--version"},
      {"tool", "x", "--version", "--help"},
      {"trade", "--version"},
  };
  for (const auto& args : lines) {
    auto r = runCLI({.args = args, .env = cleanEnv(home.path())});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, "0.1.4-beta.2\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, FailureDocuments) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"trade", "--help"},
       "{\n  \"error\": \"nimbrel-cli trade is deprecated. Use `nimbrel-cli tool --help` to list "
       "MCP tools, then call `nimbrel-cli tool \\u003ctool-name\\u003e --input "
       "'\\u003cjson\\u003e'`\",\n  \"success\": false\n}\n"},
      {{"background"},
       "{\n  \"error\": \"nimbrel-cli background is deprecated. Use `nimbrel-cli tool --help` to "
       "list MCP tools, then call `nimbrel-cli tool \\u003ctool-name\\u003e --input "
       "'\\u003cjson\\u003e'`\",\n  \"success\": false\n}\n"},
      {{"foo"},
       "{\n  \"error\": \"unknown group: foo. Use `nimbrel-cli tool --help` to list MCP tools, "
       "then call `nimbrel-cli tool \\u003ctool-name\\u003e --input '\\u003cjson\\u003e'`\",\n"
       "  \"success\": false\n}\n"},
      // A word with a space before it stays as typed.
      {{" tool"},
       "{\n  \"error\": \"unknown group:  tool. Use `nimbrel-cli tool --help` to list MCP tools, "
       "then call `nimbrel-cli tool \\u003ctool-name\\u003e --input '\\u003cjson\\u003e'`\",\n"
       "  \"success\": false\n}\n"},
      {{"auth", "list"},
       "{\n  \"error\": \"unknown auth command: list\",\n  \"success\": false\n}\n"},
      {{"auth", "Login", "extra"},
       "{\n  \"error\": \"unknown auth command: Login\",\n  \"success\": false\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = runCLI({.args = c.args, .env = cleanEnv(home.path())});
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    // Failure documents go to standard error and leave standard output empty, so a caller that
    // pipes the output never reads an error as a result.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Dispatch, HelpRoutes) {
  TempDir home;
  for (auto args : std::vector<std::vector<std::string>>{
           {"auth"}, {"auth", "help"}, {"auth", "--help"}, {"auth", "login", "--help"}}) {
    auto r = runCLI({.args = args, .env = cleanEnv(home.path())});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("nimbrel-cli auth\n\n")) << r.out;
    // The login starts callback-helper itself; the help must not offer it as a command.
    EXPECT_EQ(r.out.find("callback-helper"), std::string::npos);
  }
  // No token anywhere: the main help still prints, with the reason in its tool block.
  for (auto args :
       std::vector<std::vector<std::string>>{{}, {"", " "}, {"help"}, {"foo", "--help"}}) {
    // No arguments and nothing but blank arguments both count as a request for help. "foo", an
    // unknown group that fails when alone, also gets the main help once --help follows it.
    auto r = runCLI({.args = args, .env = cleanEnv(home.path())});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("nimbrel-cli\n\nUsage:\n")) << r.out;
    // The home directory is new, so there are no auth settings to read. That failure becomes a
    // line of the help text, while the status stays 0 and standard error stays empty.
    EXPECT_NE(r.out.find("  Remote tools were not loaded: failed to read auth settings at "),
              std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace nimbrel::e2e
