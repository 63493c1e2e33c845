#include "base/format.h"

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/text.h"

namespace nimbrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Format, PatternsAndCauseChain) {
  Error root("connection refused");
  Error mid = errorf("failed to read settings at %s: %w", "~/s.json", root);
  Error top = errorf("failed to logout: %w", mid);
  EXPECT_EQ(top.message(), "failed to logout: failed to read settings at ~/s.json: connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), mid.message());
  EXPECT_EQ(top.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(format("HTTP %d from %s: %s", 502, "http://x", ""), "HTTP 502 from http://x: ");
  EXPECT_EQ(format("invalid timeout %q: %w", "a\"b", Error("bad")), "invalid timeout \"a\\\"b\": bad");
  EXPECT_EQ(format("timeout %s.", std::chrono::nanoseconds(90s)), "timeout 1m30s.");
  EXPECT_EQ(format("100%% %s"), "100% %!s(MISSING)");
}

TEST(Format, Quote) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc2\x85 \xe2\x80\xa8", R"("\u0085 \u2028")"},
      {"\xe4\xb8\xad \xc3\xa9", "\"\xe4\xb8\xad \xc3\xa9\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Format, DurationText) {
  struct Case {
    std::chrono::nanoseconds span;
    const char* text;
  } cases[] = {
      {0s, "0s"},          {90s, "1m30s"},     {120s, "2m0s"},     {45s, "45s"},
      {5s, "5s"},          {1h, "1h0m0s"},     {1500ms, "1.5s"},   {500ms, "500ms"},
      {1500us, "1.5ms"},   {1500ns, "1.5\u00b5s"}, {999ns, "999ns"}, {-2s, "-2s"},
      {90min + 5s, "1h30m5s"}, {std::chrono::nanoseconds(1000000001), "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.span), c.text) << c.span.count();
}

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80x\xe2\x80\x83"), "x");  // NBSP, ideographic, em space
  EXPECT_TRUE(isBlank("\xe2\x80\xa8 \r\n"));
  EXPECT_FALSE(isBlank("\xe4\xb8\xad"));
  EXPECT_EQ(trim("x\xc2"), "x\xc2");  // a stray lead byte is not white space
  // Overlong forms of a space or NBSP are invalid UTF-8, not white space.
  EXPECT_EQ(trim("\xc0\xa0x\xe0\x80\xa0"), "\xc0\xa0x\xe0\x80\xa0");
  EXPECT_FALSE(isBlank("\xe0\x82\xa0"));
}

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
      {{"tool", "--dry-run", "my_tool", "--input", "{}"}, {"tool"},
       {{"dry-run", {"my_tool"}}, {"input", {"{}"}}}, {}},
      // last, or before another flag: presence only
      {{"tool", "x", "--dry-run", "--help"}, {"tool", "x"}, {}, {"dry-run", "help"}},
      // empty values are values; repeated flags accumulate; flags before the group word
      {{"--gateway-env", "dev", "tool", "x", "--input", "", "--input="}, {"tool", "x"},
       {{"gateway-env", {"dev"}}, {"input", {"", ""}}}, {}},
      {{"--jsonrpc-url", "a", "--jsonrpc-url", "b", "--jsonrpc-url"}, {},
       {{"jsonrpc-url", {"a", "b"}}}, {"jsonrpc-url"}},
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
}  // namespace nimbrel::base
