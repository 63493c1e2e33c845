#include "base/base64.h"

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

TEST(Base64, RFC4648Vectors) {
  struct row {
    std::string_view in, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ only in the last two letters; bytes above 0x7F must not
      // sign-extend.
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.in), c.standard) << c.in;
    EXPECT_EQ(base64URL(c.in), c.url) << c.in;
  }
}

}  // namespace
}  // namespace nimbrel::base
