/*
 * Pins down where the bearer token comes from, in what order, and the exact wording when none is
 * usable. The fixture tests write files below a test home directory, set variables and call the
 * loaders; the last two tests check the hint and the settings message on their own. Most tests are
 * tables whose cases run in one loop, so each iteration sets up the files or variables it depends
 * on. Messages are compared whole where this module words them, and by prefix where a cause from
 * the reader or parser follows.
 */
#include "config/bearer_token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "config/config_fixture.h"
#include "config/endpoints.h"

namespace nimbrel::config {
namespace {

using testing::ConfigTest;
using testing::writeText;
using Vars = std::map<std::string, std::string>;

// The default path as messages print it, with the "~" unexpanded; settingsFile() is where the same
// file lies in the test's home.
const char kDefaultSettings[] = "~/.quib-agent/parley-media/settings.json";
const char kProdAdvice[] =
    "Make sure the PAT matches the target gateway environment before retrying `nimbrel-cli auth "
    "login`.";
const char kDevAdvice[] =
    "Current target gateway resolves to dev. Make sure the PAT came from the dev OAuth environment "
    "before retrying `nimbrel-cli auth login --gateway-env dev`.";

// Repeats the message's wording instead of calling buildSettingsTokenError, so a change of wording
// there fails the tests.
std::string emptyPATMessage(const std::string& path, const std::string& advice) {
  return "oauth.pat_token is empty in " + path +
         ". Set NIMBREL_PAT_TOKEN or NIMBREL_BEARER_TOKEN, or run `nimbrel-cli auth login` "
         "first. " +
         advice;
}

class BearerTokenTest : public ConfigTest {
 protected:
  std::string settingsFile() const { return home.file(".quib-agent/parley-media/settings.json"); }
  // The PAT is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  void storePAT(const std::string& pat) {
    writeText(settingsFile(), R"({"oauth": {"pat_token": ")" + pat + R"("}})");
  }
};

// Most cases fill two neighbouring sources, or leave the higher one blank, so that together they
// fix the whole order. The settings file holds a PAT in every case, which shows that earlier
// sources win over it and that it is used when they are all empty.
TEST_F(BearerTokenTest, SourceOrder) {
  struct Case {
    const char* name;
    std::string flagToken;
    std::string flagFile;  // relative to HOME when not blank
    Vars vars;             // *_FILE values are relative to HOME too
    std::string wantToken;
    std::string wantSource;
  } cases[] = {
      {"flag beats everything",
       " flag-tok ",
       "file.txt",
       {{"NIMBREL_BEARER_TOKEN", "env-tok"}, {"NIMBREL_PAT_TOKEN", "pat-tok"}},
       "flag-tok",
       "flag"},
      {"blank flag ignored", " \t", "", {{"NIMBREL_BEARER_TOKEN", " env-tok "}}, "env-tok", "env"},
      {"bearer variable beats PAT variables",
       "",
       "",
       {{"NIMBREL_BEARER_TOKEN", "bearer"}, {"NIMBREL_PAT_TOKEN", "pat"}},
       "bearer",
       "env"},
      {"PAT variable beats sibling variable",
       "",
       "",
       {{"NIMBREL_PAT_TOKEN", "pat"}, {"NIMBREL_PARLEY_CLI_PAT_TOKEN", "sibling"}},
       "pat",
       "env"},
      {"sibling variable",
       "",
       "",
       {{"NIMBREL_PAT_TOKEN", " "}, {"NIMBREL_PARLEY_CLI_PAT_TOKEN", " sibling "}},
       "sibling",
       "env"},
      {"environment beats a missing token file",
       "",
       "missing.txt",
       {{"NIMBREL_PAT_TOKEN", "pat"}},
       "pat",
       "env"},
      {"token file flag beats file variable",
       "",
       "file.txt",
       {{"NIMBREL_BEARER_TOKEN_FILE", "missing.txt"}},
       "from-file",
       "file"},
      {"file variable when flag is blank",
       "",
       " ",
       {{"NIMBREL_BEARER_TOKEN_FILE", "file.txt"}},
       "from-file",
       "file"},
      {"token file beats settings", "", "file.txt", {}, "from-file", "file"},
      {"settings last", "", "", {}, "pat_stored", "settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(home.file("file.txt"), "from-file\n");
    storePAT(" pat_stored ");
    // Declared inside the loop, so each case starts with its own set of variables.
    testing::ScopedEnv scoped;
    for (const auto& [k, v] : c.vars) {
      // Variables ending in _FILE hold paths and are made absolute below home; the rest hold
      // tokens and are set as written.
      scoped.set(k, base::endsWith(k, "_FILE") ? home.file(v) : v);
    }
    // A blank path is passed unchanged. Joined to home it would name something, and the case for a
    // blank flag would no longer test the fall to the variable.
    std::string flagFile = base::isBlank(c.flagFile) ? c.flagFile : home.file(c.flagFile);
    auto got = loadBearerToken(c.flagToken, flagFile, "dev");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->token, c.wantToken);
    EXPECT_EQ(got->source, c.wantSource);
    // The environment passed in comes back unchanged, whichever source gave the token.
    EXPECT_EQ(got->gatewayEnv, "dev");
  }
}

// Three non-blank parts make the hint "jwt", which shows that the loader fills the hint from the
// token it found.
TEST_F(BearerTokenTest, FoundTokenCarriesItsHint) {
  auto got = loadBearerToken("aaa.bbb.ccc", "", "prod");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->credentialHint, "jwt");
  EXPECT_EQ(got->gatewayEnv, "prod");
}

// Covers both forms of a token file. Plain text is trimmed at its ends only, so "  a b\nc \t\n"
// gives "a b\nc". In an object the member names must match exactly, and a blank or non-string
// access_token gives way to bearer_token.
TEST_F(BearerTokenTest, ReadTokenFile) {
  const std::string path = home.file("token");
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // the token, or the error message when fails
    bool fails = false;
  } cases[] = {
      {"plain with trailing newline", "tok-123\n", "tok-123"},
      {"plain keeps inner white space", "  a b\nc \t\n", "a b\nc"},
      {"array is a plain token", "[\"a\", 1]\n", "[\"a\", 1]"},
      {"access_token trimmed", R"( {"access_token": " at ", "bearer_token": "bt"} )", "at"},
      {"blank access_token falls to bearer_token", R"({"access_token": " ", "bearer_token": "bt"})",
       "bt"},
      {"number access_token falls to bearer_token", R"({"access_token": 5, "bearer_token": "bt"})",
       "bt"},
      {"names match exactly", R"({"Access_Token": "SECRET", "BEARER_TOKEN": "SECRET"})",
       "bearer token file does not contain access_token or bearer_token: " + path, true},
      {"empty object", "{}",
       "bearer token file does not contain access_token or bearer_token: " + path, true},
      {"null members", R"({"access_token": null, "bearer_token": {}})",
       "bearer token file does not contain access_token or bearer_token: " + path, true},
      {"empty file", "", "bearer token file is empty: " + path, true},
      {"blank file", " \n\t\n", "bearer token file is empty: " + path, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, c.content);
    auto got = readTokenFile(path);
    if (c.fails) {
      // The failure text does not print the value, which would put a token in the test log.
      ASSERT_FALSE(got) << "token read unexpectedly";
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// For errors whose ending comes from the file reader or the JSON parser: the prefix is fixed, and
// some cause must follow it.
TEST_F(BearerTokenTest, ReadTokenFileErrorsCarryTheCause) {
  const std::string path = home.file("token");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string prefix;
  } cases[] = {
      {"missing file", std::nullopt, "failed to read bearer token file at " + path + ": "},
      {"text after the object", R"({"access_token": "SECRET"} extra)",
       "failed to parse bearer token file at " + path + ": "},
      {"unterminated object", R"({"access_token": "SECRET")",
       "failed to parse bearer token file at " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so that a case without content really has none. Removing
    // a file that does not exist is no error for std::filesystem.
    std::filesystem::remove(path);
    if (c.content) writeText(path, *c.content);
    auto got = readTokenFile(path);
    ASSERT_FALSE(got);
    const std::string& message = got.error().message();
    EXPECT_TRUE(base::startsWith(message, c.prefix)) << message;
    EXPECT_GT(message.size(), c.prefix.size()) << "the cause is missing";
    // The broken files contain SECRET, so a parser message that quoted its input would be caught
    // here.
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << "the token leaked: " << message;
  }
}

// Two files compete: one in home, which an expanded "~" would reach, and one below a directory
// literally named "~". Only the second may be read, since a path from the flag is used as written.
TEST_F(BearerTokenTest, TokenFilePathIsNotExpanded) {
  // "~/tok" names a directory called ~ below the working directory.
  writeText(home.file("tok"), "in-home");
  writeText(home.file("work/~/tok"), "in-cwd");
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT leaves the function at once and later tests would then run in the
  // wrong directory.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(home.file("work"));
  auto got = loadBearerToken("", "~/tok", "prod");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->token, "in-cwd");
}

// A good PAT is stored on purpose: the search must still fail, because a token file that was named
// but cannot be read is not replaced by the settings.
TEST_F(BearerTokenTest, NamedUnreadableTokenFileEndsTheSearch) {
  storePAT("pat_stored");
  env.set("NIMBREL_BEARER_TOKEN_FILE", home.file("missing"));
  auto got = loadBearerToken("", "", "prod");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::startsWith(got.error().message(),
                               "failed to read bearer token file at " + home.file("missing")))
      << got.error().message();
  // The wrapped error still answers as "not found", so callers can tell a missing file from other
  // failures.
  EXPECT_TRUE(base::isNotFound(got.error()));
}

// Separates three failures: no settings file, a file that cannot be used, and a usable file
// without a PAT. A missing or blank PAT, or a file holding just null, gives the sign-in advice; a
// PAT or oauth member of the wrong type, or an empty file, is a parse error.
TEST_F(BearerTokenTest, SettingsFailures) {
  // No settings file at all: the read error, not the empty-PAT message.
  auto missing = loadBearerToken("", "", "prod");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      base::startsWith(missing.error().message(),
                       std::string("failed to read auth settings at ") + kDefaultSettings + ": "))
      << missing.error().message();
  EXPECT_TRUE(base::isNotFound(missing.error()));

  struct Case {
    const char* name;
    std::string content;
    std::string gatewayEnv;
    std::string want;  // whole message, or a prefix when it ends in ": "
  } cases[] = {
      {"no PAT, prod wording", R"({"oauth": {"client_id": "c"}})", "prod",
       emptyPATMessage(kDefaultSettings, kProdAdvice)},
      {"blank PAT, dev wording", R"({"oauth": {"pat_token": "  "}})", "dev",
       emptyPATMessage(kDefaultSettings, kDevAdvice)},
      {"JSON null", "null", "prod", emptyPATMessage(kDefaultSettings, kProdAdvice)},
      {"number PAT", R"({"oauth": {"pat_token": 42}})", "prod",
       std::string("failed to parse auth settings at ") + kDefaultSettings + ": "},
      {"string oauth", R"({"oauth": "x"})", "prod",
       std::string("failed to parse auth settings at ") + kDefaultSettings + ": "},
      {"empty file", "", "prod",
       std::string("failed to parse auth settings at ") + kDefaultSettings + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(settingsFile(), c.content);
    auto got = loadBearerToken("", "", c.gatewayEnv);
    ASSERT_FALSE(got);
    // The ending of `want` picks the comparison: a text ending in ": " is a prefix with an
    // unspecified cause after it, anything else is the full message.
    if (base::endsWith(c.want, ": ")) {
      EXPECT_TRUE(base::startsWith(got.error().message(), c.want)) << got.error().message();
      // Longer than the prefix means that a cause was appended.
      EXPECT_GT(got.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(BearerTokenTest, SettingsPathComesFromTheEnvironmentUnexpanded) {
  // The spaces around the path are part of the test: the message below shows it trimmed, yet still
  // with its "~".
  env.set("NIMBREL_SETTINGS_PATH", " ~/custom.json ");
  writeText(home.file("custom.json"), "{}");
  auto got = loadBearerToken("", "", "prod");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), emptyPATMessage("~/custom.json", kProdAdvice));

  // The same path now holds a PAT and is found, so the "~" is expanded for reading although the
  // message above kept it.
  writeText(home.file("custom.json"), R"({"oauth": {"pat_token": "pat_c"}})");
  auto found = loadBearerToken("", "", "prod");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->source, "settings");
  EXPECT_EQ(found->credentialHint, "pat");
}

// Follows the environment from flag, variable or URL to the result. The flag wins over the URL:
// "prod" with a dev URL stays prod. With neither flag nor variable, the dev URL alone gives dev,
// both in the result and in the advice for an empty PAT.
TEST_F(BearerTokenTest, ResolveForURL) {
  const std::string devURL = "https://gw" + std::string(devDomainMarker) + "/rpc";
  // Settings that exist but hold no PAT, so cases without another token end in the empty-PAT
  // message and not in a read error.
  writeText(settingsFile(), "{}");
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>, std::less<>> flagValues;
    Vars vars;
    std::string url;
    std::string wantEnv;      // when found
    std::string wantMessage;  // when it fails
  } cases[] = {
      {"flags read by their last value",
       {{"bearer-token", {"first", "last"}}, {"gateway-env", {"dev", "prod"}}},
       {},
       devURL,
       "prod",
       ""},
      {"environment derived from the endpoint", {{"bearer-token", {"t"}}}, {}, devURL, "dev", ""},
      {"token file flag",
       {{"bearer-token-file", {"/missing", "/nowhere"}}},
       {},
       "",
       "",
       "failed to read bearer token file at /nowhere: "},
      {"invalid flag environment fails before any source",
       {{"bearer-token", {"t"}}, {"gateway-env", {"DEV"}}},
       {},
       "",
       "",
       "unsupported gateway environment: DEV. Expected dev or prod."},
      {"invalid variable environment",
       {},
       {{"NIMBREL_GATEWAY_ENV", "staging"}, {"NIMBREL_BEARER_TOKEN", "t"}},
       devURL,
       "",
       "unsupported gateway environment: staging. Expected dev or prod."},
      {"empty PAT for a dev endpoint",
       {},
       {},
       devURL,
       "",
       emptyPATMessage(kDefaultSettings, kDevAdvice)},
      {"empty PAT for --gateway-env dev",
       {{"gateway-env", {"dev"}}},
       {},
       "",
       "",
       emptyPATMessage(kDefaultSettings, kDevAdvice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv scoped;
    for (const auto& [k, v] : c.vars) scoped.set(k, v);
    // Stands in for reading the command line: the last value of a repeated flag counts, and an
    // absent flag is "".
    auto flag = [&](const std::string& name) {
      auto it = c.flagValues.find(name);
      return it == c.flagValues.end() ? std::string() : it->second.back();
    };
    auto got = resolveBearerTokenForURL(
        {flag("gateway-env"), flag("bearer-token"), flag("bearer-token-file")}, c.url);
    // An empty wantMessage marks a case that must succeed; otherwise the text is a prefix or a
    // whole message, told apart by its ending.
    if (c.wantMessage.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->gatewayEnv, c.wantEnv);
      // Holds because each succeeding case supplies its token through the flag.
      EXPECT_EQ(got->token, flag("bearer-token"));
    } else if (base::endsWith(c.wantMessage, ": ")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::startsWith(got.error().message(), c.wantMessage)) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantMessage);
    }
  }
}

// The edges of the rule: outer white space is ignored, the "pat_" prefix beats the three-part
// shape and is case-sensitive, and three parts count only when none is blank. Two or four parts,
// and the empty string, are "opaque".
TEST(CredentialHint, Classification) {
  struct Case {
    const char* token;
    const char* want;
  } cases[] = {
      {"pat_abc", "pat"},      {"  pat_abc \n", "pat"}, {"pat_a.b.c", "pat"},
      {"PAT_x", "opaque"},     {"aaa.bbb.ccc", "jwt"},  {" aaa.bbb.ccc ", "jwt"},
      {"aaa. .ccc", "opaque"}, {"aaa..ccc", "opaque"},  {"a.b.c.d", "opaque"},
      {"a.b", "opaque"},       {".b.c", "opaque"},      {"opaque-token", "opaque"},
      {"", "opaque"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inferCredentialHint(c.token), c.want) << "token: " << c.token;
  }
}

TEST(SettingsTokenError, WordingFollowsTheEnvironment) {
  EXPECT_EQ(buildSettingsTokenError("~/s.json", "dev").message(),
            emptyPATMessage("~/s.json", kDevAdvice));
  EXPECT_EQ(buildSettingsTokenError("~/s.json", "prod").message(),
            emptyPATMessage("~/s.json", kProdAdvice));
  // The environment is compared exactly, without trimming, so a leading space is enough to get the
  // general advice.
  EXPECT_EQ(buildSettingsTokenError("~/s.json", " dev").message(),
            emptyPATMessage("~/s.json", kProdAdvice));
}

}  // namespace
}  // namespace nimbrel::config
