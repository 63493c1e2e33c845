#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::base {
namespace {

TEST(DecodeUTF8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: rejected
    uint32_t rune;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xC2\xA0", 2, 0xA0},
      {"\xE4\xB8\xAD", 3, 0x4E2D},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xA0", 0, 0},          // overlong space
      {"\xE0\x80\xA0", 0, 0},      // overlong space, three bytes
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},  // lead bytes F5-FF start nothing
      {"\xFF", 0, 0},
      {"\x80", 0, 0},      // a continuation byte alone
      {"\xE4\xB8", 0, 0},  // cut short
  };
  for (const auto& c : cases) {
    uint32_t rune = 0;
    EXPECT_EQ(decodeUTF8(c.bytes, 0, rune), c.length) << c.bytes;
    if (c.length != 0) {
      EXPECT_EQ(rune, c.rune) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace nimbrel::base
