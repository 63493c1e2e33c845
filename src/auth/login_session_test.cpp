/*
 * Tests the pieces of a browser login: random strings with their matching challenge, the portal
 * URL that carries them, and the start of a browser on that URL. The URL tests pass short fixed
 * values such as ST and CH, so the expected strings can be written out in full. The browser tests
 * point PATH at a temporary directory, where a script named xdg-open stands in for the desktop's
 * opener.
 */
#include "auth/login_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "auth/open_browser.h"
#include "auth/portal_url.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/polling.h"

namespace nimbrel::auth {
namespace {

bool isBase64URL(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(RandomOAuthString, LengthFollowsByteCountInUnpaddedBase64URL) {
  // A character holds six bits and padding is left off, so the length is the bit count divided by
  // six, rounded up: 64 bytes are 512 bits, which gives 85.33 and so 86 characters. Counts 1, 2
  // and 3 cover each remainder modulo three, where padding would differ.
  struct {
    int bytes;
    std::size_t chars;
  } cases[] = {{1, 2}, {2, 3}, {3, 4}, {24, 32}, {64, 86}};
  for (const auto& c : cases) {
    auto text = randomOAuthString(c.bytes);
    ASSERT_TRUE(text) << c.bytes;
    EXPECT_EQ(text->size(), c.chars) << c.bytes;
    EXPECT_TRUE(isBase64URL(*text)) << *text;
  }
}

TEST(RandomOAuthString, NonPositiveCountFails) {
  for (int n : {0, -1}) {
    auto text = randomOAuthString(n);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "oauth random string length must be positive");
  }
}

TEST(LoginSession, FreshRandomValuesAndMatchingChallenge) {
  auto a = newOAuthLoginSession();
  auto b = newOAuthLoginSession();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state.size(), 32u);
  EXPECT_EQ(a->codeVerifier.size(), 86u);
  // Recomputed from the stored text, which ties the challenge to this verifier in its encoded
  // form.
  EXPECT_EQ(oauthCodeChallengeForVerifier(a->codeVerifier), a->codeChallenge);
  EXPECT_NE(a->state, b->state);
  EXPECT_NE(a->codeVerifier, b->codeVerifier);
}

TEST(LoginSession, ChallengeIsS256OfTheVerifierAsPassed) {
  // The S256 example of RFC 7636 appendix B.
  EXPECT_EQ(oauthCodeChallengeForVerifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Not trimmed: surrounding blanks change the digest.
  EXPECT_NE(oauthCodeChallengeForVerifier(" dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

constexpr const char* kCallback = "http://127.0.0.1:3000/callback";
// The parameters stand in key order, so a base with no parameters of its own yields exactly this
// tail. Others are sorted in: lang lands before state, a+b before callback_uri.
constexpr const char* kTail =
    "callback_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fcallback&client_id=tarnwick"
    "&code_challenge=CH&code_challenge_method=S256&state=ST";

TEST(PortalURL, PathQueryAndEncoding) {
  struct {
    const char* base;
    std::string want;
  } cases[] = {
      {"https://oauth.example", std::string("https://oauth.example/pats?") + kTail},
      // Trailing slashes mean the same base.
      {"https://oauth.example///", std::string("https://oauth.example/pats?") + kTail},
      {"https://oauth.example/portal/", std::string("https://oauth.example/portal/pats?") + kTail},
      {"https://oauth.example/a//b/../portal",
       std::string("https://oauth.example/a/portal/pats?") + kTail},
      // The base's own parameters stay, sorted in among ours.
      {"https://oauth.example?lang=zh-CN",
       "https://oauth.example/pats?callback_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fcallback"
       "&client_id=tarnwick&code_challenge=CH&code_challenge_method=S256&lang=zh-CN&state=ST"},
      // Ours replace the base's values instead of adding to them.
      {"https://oauth.example/?state=old&client_id=x&client_id=y",
       std::string("https://oauth.example/pats?") + kTail},
      // Pairs that cannot be decoded are dropped; spaces travel as "+".
      {"https://oauth.example?bad=%zz&a+b=c%20d",
       std::string("https://oauth.example/pats?a+b=c+d&") + kTail},
      // A path is escaped where it needs to be; existing escapes stay.
      {"https://oauth.example/my portal/%7Ex",
       std::string("https://oauth.example/my%20portal/%7Ex/pats?") + kTail},
      // User information, port and fragment survive.
      {"http://u:p@127.0.0.1:8080/x#frag",
       std::string("http://u:p@127.0.0.1:8080/x/pats?") + kTail + "#frag"},
  };
  for (const auto& c : cases) {
    auto url = buildCallbackPATPortalURL(c.base, kCallback, "tarnwick", "ST", "VERIFIER", "CH");
    ASSERT_TRUE(url) << c.base << ": " << url.error().message();
    EXPECT_EQ(*url, c.want) << c.base;
    // The verifier is passed in but must not show up in a URL that browsers and servers may
    // record.
    EXPECT_EQ(url->find("VERIFIER"), std::string::npos);
  }
}

TEST(PortalURL, MissingInputsInOrderAndParseFailures) {
  // Down the first five rows more inputs are filled in while later ones stay blank, so each
  // message shows which check comes first. A space, tab or newline alone counts as missing. The
  // last three rows pass those checks and fail on the base itself.
  struct {
    const char *base, *callback, *client, *state, *verifier, *challenge;
    const char* want;
  } cases[] = {
      {" ", "", "", "", "", "", "oauth base URL is required"},
      {"https://o", " \t", "", "", "", "", "oauth callback URL is required"},
      {"https://o", kCallback, "", "", "", "", "oauth client ID is required"},
      {"https://o", kCallback, "c", "\n", "", "", "oauth state is required"},
      {"https://o", kCallback, "c", "s", "v", " ", "oauth code challenge is required"},
      {"https://o/%zz", kCallback, "c", "s", "v", "ch",
       "parse \"https://o/%zz\": invalid URL escape \"%zz\""},
      {"https://o:port", kCallback, "c", "s", "v", "ch",
       "parse \"https://o:port\": invalid port \":port\" after host"},
      {"://o", kCallback, "c", "s", "v", "ch", "parse \"://o\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto url =
        buildCallbackPATPortalURL(c.base, c.callback, c.client, c.state, c.verifier, c.challenge);
    ASSERT_FALSE(url) << c.want;
    EXPECT_EQ(url.error().message(), c.want);
  }
  // The verifier is not needed for the URL.
  EXPECT_TRUE(buildCallbackPATPortalURL("https://o", kCallback, "c", "s", "", "ch"));
}

// Runs with PATH pointing at a directory of our own, restored afterwards.
class OpenBrowser : public ::testing::Test {
 protected:
  // The lookup sees this directory alone, so a test cannot start an xdg-open installed on the
  // machine.
  OpenBrowser() { env_.set("PATH", dir_.path()); }
  void writeOpener(const std::string& script) {
    std::string path = dir_.file("xdg-open");
    support::writeText(path, script);
    chmod(path.c_str(), 0755);
  }
  // Our children as the kernel lists them, zombies included.
  static std::string children() {
    std::string all;
    // The kernel lists children under the thread that started them, so the files of all threads
    // are joined; one thread's list could miss some.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      all += support::readText(task.path().string() + "/children");
    }
    return all;
  }
  // Declared before env_ so that it outlives it: members are destroyed in reverse order.
  support::TempDir dir_;
  support::ScopedEnv env_;
};

TEST_F(OpenBrowser, StartsOpenerWithTheURLAloneAndLeavesNoZombie) {
  // The script writes to a temporary name and renames it, so once this file exists its text is
  // complete. It calls readlink and mv by full path because PATH holds the test directory alone.
  // It inspects /proc/$$, the script's own shell, since readlink's output is the pipe of the
  // command substitution.
  std::string out = dir_.file("args");
  // Records its arguments one per line, and what its standard streams are.
  writeOpener(
      std::string(
          "#!/bin/sh\nfds=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n") +
      "printf '%s\\n' \"$#\" \"$1\" \"$fds\" > " + out + ".tmp\n" + "/usr/bin/mv " + out + ".tmp " +
      out + "\n");
  // The blanks, quotes and $(...) would be split or run if a shell parsed the URL; an argument
  // count of 1 and unchanged text show that none did.
  std::string url = "https://oauth.example/pats?a=1&b=$(touch x) 'q'";
  ASSERT_TRUE(openBrowser(url));
  ASSERT_TRUE(support::waitUntil([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(support::readText(out), "1\n" + url + "\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_TRUE(support::waitUntil([] { return children().empty(); })) << children();
}

TEST_F(OpenBrowser, MissingOpenerIsAStartError) {
  // No script was written in this test, so the directory in PATH has no xdg-open to find.
  auto opened = openBrowser("https://oauth.example/pats");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "exec \"xdg-open\": executable file not found in $PATH");
}

TEST_F(OpenBrowser, FailedSetupIsNotReportedAsExec) {
  writeOpener("#!/bin/sh\nexit 0\n");
  // With every descriptor taken, the spawn cannot even be prepared.
  auto openWithoutDescriptors = [] {
    // The low limit lets the loop below use up the descriptors after a few dozen opens.
    // EXPECT_EXIT runs this in a child process, so the test program keeps its own limit and
    // descriptors.
    rlimit few{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &few);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    auto opened = openBrowser("https://oauth.example/pats");
    // EXPECT_EXIT matches its pattern against the child's standard error, so the outcome is
    // printed there; that stream is unbuffered, and _Exit loses nothing.
    std::fprintf(stderr, "[%s]", opened ? "opened" : opened.error().message().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(openWithoutDescriptors(), ::testing::ExitedWithCode(0),
              "\\[open /dev/null: too many open files\\]");
}

}  // namespace
}  // namespace nimbrel::auth
