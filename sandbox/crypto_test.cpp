#include "crypto.h"

#include <gtest/gtest.h>

namespace nimbrel::sandbox {
namespace {

TEST(Base64URL, UsesURLAlphabetWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},    // one byte left over
      {"fo", "Zm8"},  // two bytes left over
      {"foo", "Zm9v"},
      {"\xfb\xff", "-_8"},  // the two characters that differ from standard base64
      {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64URL(c.in), c.out) << c.in;
}

TEST(Challenge, IsUnpaddedBase64URLOfSHA256) {
  // SHA-256("abc") is the standard test vector ba7816bf...f20015ad.
  EXPECT_EQ(challengeForVerifier("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(RandomToken, HasExpectedLengthAndAlphabet) {
  std::string a = randomToken(32);
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a, randomToken(32));
}

TEST(LoopbackCallback, AcceptsOnlyLoopbackHosts) {
  struct Case {
    const char* uri;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:3000/callback", true},
      {"http://localhost:3000/callback", true},
      {"http://LOCALHOST/callback", true},
      {"http://[::1]:3000/callback?x=1", true},
      {"https://127.0.0.1:8443/callback", true},
      {"http://example.com/callback", false},
      {"http://127.0.0.1.example.com/callback", false},  // loopback text as a prefix
      {"http://127.0.0.1@example.com/callback", false},  // user info hides the real host
      {"http://example.com#@127.0.0.1/", false},
      {"http://127.0.0.1:80\\@example.com/", false},  // browsers read \ as /
      {"http://127.0.0.1:3000x/callback", false},
      {"http://[::1/callback", false},
      {"http://[::2]:3000/callback", false},
      {"javascript://127.0.0.1/%0aalert(1)", false},
      {"//127.0.0.1/callback", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackCallback(c.uri), c.ok) << c.uri;
}

TEST(SameRedirectURI, IgnoresOnlyTheLoopbackPort) {
  struct Case {
    const char* listed;
    const char* asked;
    bool same;
  } cases[] = {
      {"http://127.0.0.1/callback", "http://127.0.0.1:4711/callback", true},
      {"http://127.0.0.1:1/callback", "http://127.0.0.1:2/callback", true},
      {"http://[::1]:1/callback", "http://[::1]:2/callback", true},
      {"http://[::1]/callback", "http://[::1]:2/callback", true},  // its colons are no port
      {"http://localhost:1/callback?a=1", "http://localhost:2/callback?a=1", true},
      {"http://127.0.0.1:1/callback", "http://127.0.0.1:1/other", false},
      {"http://127.0.0.1/callback", "http://localhost/callback", false},  // another host
      {"https://app.example:1/cb", "https://app.example:2/cb", false},    // not loopback
      {"https://app.example/cb", "https://app.example/cb", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameRedirectURI(c.listed, c.asked), c.same) << c.listed << " " << c.asked;
  }
}

TEST(WithQuery, AddsEncodedPairsBeforeFragment) {
  struct Case {
    const char* uri;
    const char* out;
  } cases[] = {
      {"http://127.0.0.1/cb", "http://127.0.0.1/cb?state=a+b&code=x%2Fy"},
      {"http://127.0.0.1/cb?keep=1", "http://127.0.0.1/cb?keep=1&state=a+b&code=x%2Fy"},
      {"http://127.0.0.1/cb?", "http://127.0.0.1/cb?state=a+b&code=x%2Fy"},
      {"http://127.0.0.1/cb#top", "http://127.0.0.1/cb?state=a+b&code=x%2Fy#top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withQuery(c.uri, {{"state", "a b"}, {"code", "x/y"}}), c.out) << c.uri;
  }
}

}  // namespace
}  // namespace nimbrel::sandbox
