#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
    EXPECT_EQ(decodeBase64(c.standard), std::string(c.in)) << c.standard;
  }
}

TEST(Base64, DecodeTakesWhatServersSendAndRefusesTheRest) {
  struct row {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Zm8", "fo"},                 // padding left off
      {"Zm9v\r\nYmFy\n", "foobar"},  // MIME line breaks
      {"Zm9v YmFy", std::nullopt},   // a space is no letter
      {"Zm9v-_", std::nullopt},      // the URL alphabet is another format
      {"Zg==Zg==", std::nullopt},    // letters after padding
      {"Zm9vY", std::nullopt},       // a dangling letter holds less than a byte
      {"Zg=", std::nullopt},         // padding short of a whole quantum
      {"Zm9v====", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace nimbrel::base
