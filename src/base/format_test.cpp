/*
 * Pins down the exact text of filled patterns and quoted strings, and which characters trimming
 * treats as white space. Non-ASCII input is spelled as byte escapes, which also allows invalid
 * UTF-8.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace nimbrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Format, PatternsAndCauseChain) {
  Error root("connection refused");
  Error mid = errorf("failed to read settings at %s: %w", "~/s.json", root);
  Error top = errorf("failed to logout: %w", mid);
  EXPECT_EQ(top.message(),
            "failed to logout: failed to read settings at ~/s.json: connection refused");
  // The message is flat text, yet each level stays reachable: `top` keeps `mid` as its cause, and
  // `mid` keeps `root`.
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), mid.message());
  EXPECT_EQ(top.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(format("HTTP %d from %s: %s", 502, "http://x", ""), "HTTP 502 from http://x: ");
  EXPECT_EQ(format("invalid timeout %q: %w", "a\"b", Error("bad")),
            "invalid timeout \"a\\\"b\": bad");
  EXPECT_EQ(format("timeout %s.", std::chrono::nanoseconds(90s)), "timeout 1m30s.");
  // A doubled % takes no argument, so %s is the first to ask for one and finds none.
  EXPECT_EQ(format("100%% %s"), "100% %!s(MISSING)");
}

TEST(Format, Quote) {
  // U+0085 arrives as two bytes but is escaped by its code point with four digits; the two-digit
  // form is kept for ASCII controls and invalid bytes.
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

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80x\xe2\x80\x83"), "x");  // NBSP, ideographic, em space
  EXPECT_TRUE(isBlank("\xe2\x80\xa8 \r\n"));
  EXPECT_FALSE(isBlank("\xe4\xb8\xad"));
  EXPECT_EQ(trim("x\xc2"), "x\xc2");  // a stray lead byte is not white space
  // Overlong forms of a space or NBSP are invalid UTF-8, not white space.
  EXPECT_EQ(trim("\xc0\xa0x\xe0\x80\xa0"), "\xc0\xa0x\xe0\x80\xa0");
  // The payload bits 0000, 000010 and 100000 make 0xA0, a value that needs only two bytes, so this
  // three-byte form is overlong.
  EXPECT_FALSE(isBlank("\xe0\x82\xa0"));
}

}  // namespace
}  // namespace nimbrel::base
