/*
 * Runs the settings functions against real files in a temporary home and checks the result
 * together with what is left on disk: whole texts, permission bits and directory listings. Most
 * tests write a starting file, call one function and compare. Tables of cases share one path, so
 * each round first puts the file into its own starting state. One test forks, because it has to
 * limit the file size for a whole process.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/json_writer.h"
#include "base/text.h"
#include "config/config_fixture.h"
#include "config/endpoints.h"

namespace nimbrel::config {
namespace {

using testing::ConfigTest;
using testing::exists;
using testing::modeOf;
using testing::readText;
using testing::writeText;

// The exact bytes expected after saving "pat_new" for "cid" when no earlier members can be carried
// over: sorted names, two-space indent, an empty platform and a final newline.
const char kFresh[] = R"({
  "oauth": {
    "client_id": "cid",
    "pat_token": "pat_new"
  },
  "platform": ""
}
)";

// A set makes the comparison independent of directory order, and an exact match also shows
// leftover temporary or backup files.
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// HOME is the temporary directory, so path() and "~/settings.json" name the same file and tests
// can mix the two.
class SettingsFileTest : public ConfigTest {
 protected:
  std::string path() const { return home.file("settings.json"); }
};

TEST_F(SettingsFileTest, FirstSaveCreatesPrivateDirectoriesAndFile) {
  // With a known mask of 022, the 0700 and 0600 below must come from the modes the code asks for,
  // not from a strict mask of the test runner. The mask belongs to the whole process and is put
  // back before the first ASSERT, which could leave the test early.
  mode_t oldMask = ::umask(022);
  auto saved = saveOAuthToken("~/.quib-agent/parley-media/settings.json", " cid ", " pat_new\n");
  ::umask(oldMask);
  ASSERT_TRUE(saved) << saved.error().message();
  std::string dir = home.file(".quib-agent");
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/parley-media"), 0700);
  EXPECT_EQ(modeOf(dir + "/parley-media/settings.json"), 0600);
  EXPECT_EQ(readText(dir + "/parley-media/settings.json"), kFresh);
  EXPECT_EQ(entriesOf(dir + "/parley-media"), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsFileTest, SaveMergesIntoExistingContent) {
  // The first five cases end in kFresh because their content offers no object to merge into; the
  // last three start from an object and keep what it holds.
  struct Case {
    const char* name;
    std::string before;
    std::string clientID;
    std::string after;
    bool backedUp;  // the old bytes went to settings.json.bak
  } cases[] = {
      {"blank file counts as missing", " \n\t\n", "cid", kFresh, false},
      {"JSON null counts as missing", " null ", "cid", kFresh, false},
      {"invalid JSON is backed up", "{\"oauth\": {", "cid", kFresh, true},
      {"array is backed up", "[1, 2]", "cid", kFresh, true},
      {"string is backed up", "\"text\"", "cid", kFresh, true},
      {"unrelated members kept, sorted, platform kept",
       R"({"zeta": [1, {"b": 2, "a": null}], "platform": "web",
           "oauth": {"refresh": "r", "pat_token": "pat_old", "client_id": "old"}})",
       "cid",
       R"({
  "oauth": {
    "client_id": "cid",
    "pat_token": "pat_new",
    "refresh": "r"
  },
  "platform": "web",
  "zeta": [
    1,
    {
      "a": null,
      "b": 2
    }
  ]
}
)",
       false},
      {"null platform stays null, string oauth replaced", R"({"oauth": "x", "platform": null})",
       "cid",
       R"({
  "oauth": {
    "client_id": "cid",
    "pat_token": "pat_new"
  },
  "platform": null
}
)",
       false},
      {"blank client id stored empty", "{}", " \t",
       R"({
  "oauth": {
    "client_id": "",
    "pat_token": "pat_new"
  },
  "platform": ""
}
)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path(), c.before);
    // An old backup is laid down for each case, so an unneeded backup shows up as well as a
    // missing one.
    writeText(path() + ".bak", "stale backup");
    ASSERT_TRUE(saveOAuthToken("~/settings.json", c.clientID, "pat_new"));
    EXPECT_EQ(readText(path()), c.after);
    EXPECT_EQ(readText(path() + ".bak"), c.backedUp ? c.before : "stale backup");
  }
}

TEST_F(SettingsFileTest, SaveFailures) {
  // A blank token touches nothing.
  auto blank = saveOAuthToken("~/settings.json", "cid", " \n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "oauth token is required");
  EXPECT_FALSE(exists(path()));

  // A settings path that cannot be read (here a directory) is not treated as missing.
  std::filesystem::create_directory(path());
  auto unreadable = saveOAuthToken("~/settings.json", "cid", "pat_new");
  ASSERT_FALSE(unreadable);
  // Only the start is compared, as the reason after it comes from the system. The path appears as
  // the caller wrote it, with "~" not expanded.
  EXPECT_TRUE(base::startsWith(unreadable.error().message(),
                               "failed to read settings at ~/settings.json: "))
      << unreadable.error().message();
  // The directory has to go, or the next writeText could not create a file under this name.
  std::filesystem::remove(path());

  // Unparsable content whose backup cannot be written: the settings file stays as it was.
  writeText(path(), "not json");
  // A directory under the backup's name makes replacing it fail without relying on permission
  // bits, which would not stop root.
  std::filesystem::create_directory(path() + ".bak");
  auto noBackup = saveOAuthToken("~/settings.json", "cid", "pat_new");
  ASSERT_FALSE(noBackup);
  EXPECT_TRUE(base::startsWith(noBackup.error().message(),
                               "failed to parse settings at ~/settings.json and failed to write "
                               "backup: "))
      << noBackup.error().message();
  EXPECT_EQ(readText(path()), "not json");
}

TEST_F(SettingsFileTest, ExistingPermissionBitsSurviveSaveAndLogout) {
  writeText(path(), R"({"oauth": {"pat_token": "pat_old"}})");
  // 0640 differs from the 0600 that save and logout pass, so a mode taken from them would be
  // noticed.
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  ASSERT_TRUE(saveOAuthToken(path(), "cid", "pat_new"));
  EXPECT_EQ(modeOf(path()), 0640);
  ASSERT_TRUE(logoutOAuth(path()));
  EXPECT_EQ(modeOf(path()), 0640);
}

TEST_F(SettingsFileTest, SymlinkedSettingsPathStaysALink) {
  std::string target = home.file("real/settings.json");
  writeText(target, R"({"keep": true})");
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);

  ASSERT_TRUE(saveOAuthToken("~/settings.json", "cid", "pat_new"));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file even if the
  // link were intact.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // "keep" shows that the old content was read through the link and merged; the token below shows
  // that the new text reached the target.
  EXPECT_NE(readText(target).find("\"keep\": true"), std::string::npos);
  EXPECT_NE(readText(target).find("pat_new"), std::string::npos);
}

TEST_F(SettingsFileTest, SaveCutShortLeavesOldFileIntact) {
  const std::string old = R"({"oauth": {"pat_token": "pat_old"}, "other": 1})";
  writeText(path(), old);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child so that the test process keeps its own. The child has to leave
  // through _exit: returning from the test would run the fixture's destructor and delete the home
  // directory that the parent still checks.
  if (child == 0) {
    // Writes past 4 KiB fail with EFBIG instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The token alone is 65536 bytes, sixteen times the limit of 4096, so the new document cannot
    // be written in full.
    auto saved = saveOAuthToken(path(), "cid", "pat_" + std::string(64 * 1024, 'x'));
    ::_exit(saved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code below has a meaning only after a normal exit; a child ended by a signal stops
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the save should have failed";
  EXPECT_EQ(readText(path()), old);
  EXPECT_EQ(entriesOf(home.path()), std::set<std::string>{"settings.json"})
      << "no temporary file may be left behind";
}

TEST_F(SettingsFileTest, Status) {
  // The slash at the end is deliberate: the expected URLs hold a single slash before "pats", so it
  // must be trimmed.
  env.set("NIMBREL_OAUTH_BASE_URL", "https://portal.example/");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;
  } cases[] = {
      {"missing file", std::nullopt, R"({
  "logged_in": false,
  "settings_path": "~/settings.json"
})"},
      {"no oauth member", R"({"platform": ""})", R"({
  "client_id": null,
  "logged_in": false,
  "pat_url": "https://portal.example/pats?client_id=tarnwick",
  "settings_path": "~/settings.json"
})"},
      {"JSON null", "null", R"({
  "client_id": null,
  "logged_in": false,
  "pat_url": "https://portal.example/pats?client_id=tarnwick",
  "settings_path": "~/settings.json"
})"},
      {"client id kept as stored, escaped in the URL",
       R"({"oauth": {"client_id": " my app/x ", "pat_token": "pat_SECRET"}})", R"({
  "client_id": " my app/x ",
  "logged_in": true,
  "pat_url": "https://portal.example/pats?client_id=my+app%2Fx",
  "settings_path": "~/settings.json"
})"},
      {"unreserved bytes stay, others percent-encoded",
       R"({"oauth": {"client_id": "a-b_c.d~e+f&g=\u00e9", "pat_token": " "}})", R"({
  "client_id": "a-b_c.d~e+f\u0026g=é",
  "logged_in": false,
  "pat_url": "https://portal.example/pats?client_id=a-b_c.d~e%2Bf%26g%3D%C3%A9",
  "settings_path": "~/settings.json"
})"},
      {"wrong kinds count as absent", R"({"oauth": {"client_id": 7, "pat_token": 1}})", R"({
  "client_id": null,
  "logged_in": false,
  "pat_url": "https://portal.example/pats?client_id=tarnwick",
  "settings_path": "~/settings.json"
})"},
      {"blank client id", R"({"oauth": {"client_id": "  ", "pat_token": "p"}})", R"({
  "client_id": null,
  "logged_in": true,
  "pat_url": "https://portal.example/pats?client_id=tarnwick",
  "settings_path": "~/settings.json"
})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous round, since a case without content needs it to be absent;
    // removing a missing file is no error.
    std::filesystem::remove(path());
    if (c.content) writeText(path(), *c.content);
    auto status = readOAuthStatus("~/settings.json");
    ASSERT_TRUE(status) << status.error().message();
    // Comparing the whole text also proves that the stored "pat_SECRET" does not appear in the
    // reply. There is no final newline here, as that is added only when settings are saved.
    EXPECT_EQ(base::writeIndentedJSON(*status), c.want);
  }
}

TEST_F(SettingsFileTest, StatusFollowsOnlyTheProdPortalRules) {
  writeText(path(), "{}");
  // Reads the status anew on each call, so every expectation sees the environment as set up to
  // that point.
  auto patURL = [&] { return *readOAuthStatus(path())->findString("pat_url"); };
  EXPECT_EQ(patURL(), std::string(prodOAuthBaseURL) + "/pats?client_id=tarnwick");
  env.set("NIMBREL_GATEWAY_ENV", "dev");
  env.set("NIMBREL_OAUTH_CLIENT_ID", "ignored");
  EXPECT_EQ(patURL(), std::string(prodOAuthBaseURL) + "/pats?client_id=tarnwick");
  // The earlier variables left the URL unchanged; this one moves it to the dev portal although the
  // status asks for "prod".
  env.set("QUIB_RUNTIME_ENV", "test");
  EXPECT_EQ(patURL(), std::string(devOAuthBaseURL) + "/pats?client_id=tarnwick");
}

TEST_F(SettingsFileTest, StatusAndLogoutErrorsChangeNothing) {
  // Saving accepts blank content and replaces broken content after a backup; status and logout
  // fail on both and leave the bytes alone.
  for (std::string content : {"", "  \n", "[]", "{\"oauth\": "}) {
    SCOPED_TRACE(content);
    writeText(path(), content);
    EXPECT_FALSE(readOAuthStatus(path()));
    EXPECT_FALSE(logoutOAuth(path()));
    EXPECT_EQ(readText(path()), content);
  }
}

TEST_F(SettingsFileTest, Logout) {
  // Three of the four cases have no token to remove, yet the file is still rewritten in the saved
  // layout. Unlike saving, logout adds no platform member.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"PAT removed, everything else kept",
       R"({"platform": "", "oauth": {"pat_token": "pat_x", "client_id": "cid", "z": 1}})", R"({
  "oauth": {
    "client_id": "cid",
    "z": 1
  },
  "platform": ""
}
)"},
      {"rewritten sorted without adding platform", R"({"b": 1, "a": {"y": 2, "x": 1}})", R"({
  "a": {
    "x": 1,
    "y": 2
  },
  "b": 1
}
)"},
      {"oauth of another kind untouched", R"({"oauth": "pat_token"})", R"({
  "oauth": "pat_token"
}
)"},
      {"JSON null written back", "null", "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path(), c.before);
    ASSERT_TRUE(logoutOAuth("~/settings.json"));
    EXPECT_EQ(readText(path()), c.after);
  }

  // After logout the status still shows the client ID.
  writeText(path(), R"({"oauth": {"client_id": "cid", "pat_token": "pat_x"}})");
  ASSERT_TRUE(logoutOAuth(path()));
  auto status = readOAuthStatus(path());
  EXPECT_FALSE(status->find("logged_in")->asBool());
  EXPECT_EQ(*status->findString("client_id"), "cid");
}

TEST_F(SettingsFileTest, LogoutOfMissingFileCreatesNothing) {
  ASSERT_TRUE(logoutOAuth("~/nested/dir/settings.json"));
  // Checking the topmost missing directory is enough, since creating any level below would create
  // it too.
  EXPECT_FALSE(exists(home.file("nested")));
}

TEST_F(SettingsFileTest, ReadSettingsPAT) {
  // In "exact name preferred" the "OAUTH" member comes first both in the text and in byte order,
  // so taking the first match would give "no". U+212A folds to "k" only under Unicode rules, not
  // in an ASCII comparison. Empty and blank files are errors here, whereas a blank token gives "".
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;  // nullopt: a parse error
  } cases[] = {
      {"exact names, trimmed", R"({"oauth": {"pat_token": " pat_a \n"}})", "pat_a"},
      {"names in other case", R"({"OAuth": {"PAT_Token": "pat_b"}})", "pat_b"},
      {"Kelvin sign folds to k", R"({"oauth": {"pat_to\u212Aen": "pat_k"}})", "pat_k"},
      {"exact name preferred", R"({"OAUTH": {"pat_token": "no"}, "oauth": {"pat_token": "yes"}})",
       "yes"},
      {"other members ignored", R"({"oauth": {"pat_token": "p", "x": [1]}, "y": 2})", "p"},
      {"JSON null", "null", ""},
      {"no oauth", "{}", ""},
      {"null oauth", R"({"oauth": null})", ""},
      {"no pat_token", R"({"oauth": {"client_id": "c"}})", ""},
      {"null pat_token", R"({"oauth": {"pat_token": null}})", ""},
      {"blank pat_token", R"({"oauth": {"pat_token": "  "}})", ""},
      {"number pat_token", R"({"oauth": {"pat_token": 1}})", std::nullopt},
      {"boolean pat_token", R"({"oauth": {"PAT_TOKEN": true}})", std::nullopt},
      {"string oauth", R"({"oauth": "x"})", std::nullopt},
      {"array oauth, other case", R"({"Oauth": []})", std::nullopt},
      {"array document", "[]", std::nullopt},
      {"number document", "3", std::nullopt},
      {"empty file", "", std::nullopt},
      {"blank file", " \n", std::nullopt},
      {"invalid JSON", R"({"oauth": {"pat_token": "pat_SECRET"}, oops})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readSettingsPAT(c.content);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_FALSE(got.error().message().empty());
      // In the invalid JSON case the fault comes after the token, so the parser has already passed
      // over "pat_SECRET" when it builds its message.
      EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos)
          << "a parse error must not quote the token";
    }
  }
}

TEST(NullIfEmpty, BlankIsNullOtherTextUnchanged) {
  EXPECT_TRUE(nullIfEmpty("").isNull());
  // The bytes C2 A0 are a no-break space in UTF-8, so blankness has to cover more than ASCII
  // spaces.
  EXPECT_TRUE(nullIfEmpty(" \t\xC2\xA0").isNull());
  EXPECT_EQ(nullIfEmpty(" a ").asString(), " a ");
}

}  // namespace
}  // namespace nimbrel::config
