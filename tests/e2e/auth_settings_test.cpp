// auth status, auth logout and auth help through the built binary, against a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace nimbrel::e2e {
namespace {

// Has no trailing slash, while run() hands the program one with it; the single slash in each
// expected pat_url shows that the extra one is dropped.
const char kPortal[] = "https://portal.example";
const char kDefaultPath[] = "~/.quib-agent/parley-media/settings.json";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Runs each command to its end against a fresh temporary home. Tests put a settings file in place
// with store(), call run() as often as needed, and then compare the exit status, the output and
// the file itself.
class AuthSettingsTest : public ::testing::Test {
 protected:
  std::string defaultFile() const { return home.file(".quib-agent/parley-media/settings.json"); }

  void store(const std::string& path, const std::string& text) {
    // Creates missing parents and accepts existing ones, so a table may store to the same path
    // again and again.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeText(path, text);
  }

  RunResult run(std::vector<std::string> args, const Env& extra = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = cleanEnv(home.path());
    options.env["NIMBREL_OAUTH_BASE_URL"] = std::string(kPortal) + "/";
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.deadline = std::chrono::seconds(30);
    return runCLI(options);
  }

  TempDir home;
};

// Pins the whole help text, spacing included; a new flag or variable must be added here too.
TEST_F(AuthSettingsTest, Help) {
  auto r = run({"auth", "help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "nimbrel-cli auth\n"
            "\n"
            "Manage Nimbrel OAuth PAT login without requiring parley-cli.\n"
            "\n"
            "Usage:\n"
            "  nimbrel-cli auth login [--gateway-env prod|dev] [--file <path>] [--client-id "
            "tarnwick] [--timeout 90s] [--callback-addr 127.0.0.1:3000] [--detach] [--open]\n"
            "  nimbrel-cli auth status [--file <path>]\n"
            "  nimbrel-cli auth logout [--file <path>]\n"
            "\n"
            "Environment:\n"
            "  NIMBREL_OAUTH_BASE_URL       Optional OAuth Portal base URL override\n"
            "  NIMBREL_OAUTH_CLIENT_ID      Optional OAuth client ID override\n"
            "  NIMBREL_SETTINGS_PATH        Optional settings path override\n"
            "  NIMBREL_PARLEY_CLI_SETTINGS_PATH  Compatibility settings path override\n");
}

// A missing file reports just logged_in and the path, while a readable file adds client_id, null
// if not set, and pat_url. The client id " my app/x " is printed as stored, but the URL has it
// trimmed and encoded as my+app%2Fx; it also wins over --client-id. A path from the environment is
// trimmed and keeps its "~".
TEST_F(AuthSettingsTest, Status) {
  struct Case {
    const char* name;
    // nullopt leaves the file missing, which is not the same as an empty file.
    std::optional<std::string> content;  // written to the default settings file
    std::vector<std::string> args;
    Env env;
    std::string out;
  } cases[] = {
      {"missing file",
       std::nullopt,
       {"auth", "status"},
       {},
       R"({
  "data": {
    "logged_in": false,
    "settings_path": "~/.quib-agent/parley-media/settings.json"
  },
  "success": true
}
)"},
      {"no oauth member",
       R"({"theme": "dark"})",
       {"auth", "status"},
       {},
       R"({
  "data": {
    "client_id": null,
    "logged_in": false,
    "pat_url": "https://portal.example/pats?client_id=tarnwick",
    "settings_path": "~/.quib-agent/parley-media/settings.json"
  },
  "success": true
}
)"},
      {"logged in, client id with spaces and a slash",
       R"({"oauth": {"client_id": " my app/x ", "pat_token": "pat_SECRET"}})",
       {"auth", "status", "--gateway-env", "dev", "--client-id", "ignored"},
       {},
       R"({
  "data": {
    "client_id": " my app/x ",
    "logged_in": true,
    "pat_url": "https://portal.example/pats?client_id=my+app%2Fx",
    "settings_path": "~/.quib-agent/parley-media/settings.json"
  },
  "success": true
}
)"},
      {"settings path from the environment, shown unexpanded",
       std::nullopt,
       {"auth", "status"},
       {{"NIMBREL_SETTINGS_PATH", " ~/elsewhere.json "}},
       R"({
  "data": {
    "logged_in": false,
    "settings_path": "~/elsewhere.json"
  },
  "success": true
}
)"},
      {"--file beats the environment",
       R"({"oauth": {"pat_token": "pat_SECRET"}})",
       {"auth", "status", "--file", kDefaultPath},
       {{"NIMBREL_SETTINGS_PATH", "~/elsewhere.json"}},
       R"({
  "data": {
    "client_id": null,
    "logged_in": true,
    "pat_url": "https://portal.example/pats?client_id=tarnwick",
    "settings_path": "~/.quib-agent/parley-media/settings.json"
  },
  "success": true
}
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so the last case's file must go first. Removing a file that is not
    // there is no error.
    std::filesystem::remove(defaultFile());
    if (c.content) store(defaultFile(), *c.content);
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Full comparison also proves that a stored pat_SECRET is not printed.
    EXPECT_EQ(r.out, c.out);
  }
}

// A malformed file is an error, unlike a missing one, which counts as logged out. The detailed
// reason after the prefix is left out of the check.
TEST_F(AuthSettingsTest, StatusOfInvalidFileFails) {
  store(defaultFile(), "{not json");
  auto r = run({"auth", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(startsWith(r.err, "{\n  \"error\": \"failed to read auth status: ")) << r.err;
  EXPECT_NE(r.err.find("\"success\": false"), std::string::npos) << r.err;
}

TEST_F(AuthSettingsTest, LogoutOfMissingFileCreatesNothing) {
  auto r = run({"auth", "logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({
  "data": {
    "logged_in": false,
    "settings_path": "~/.quib-agent/parley-media/settings.json"
  },
  "success": true
}
)");
  // Looks at the top directory, so a folder left behind by the command would fail too.
  EXPECT_FALSE(std::filesystem::exists(home.file(".quib-agent")));
}

TEST_F(AuthSettingsTest, LogoutRemovesOnlyThePAT) {
  std::string path = home.file("custom/settings.json");
  store(path, R"({"platform": "web", "oauth": {"pat_token": "pat_SECRET", "client_id": "cid"}})");
  // Sets a mode that can be recognised after the rewrite; logout has to keep it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  auto r = run({"auth", "logout", "--file", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"logged_in\": false,\n    \"settings_path\": \"" + path +
                       "\"\n  },\n  \"success\": true\n}\n");
  // The oauth object and its client_id stay. The rewrite puts keys in alphabetical order, which is
  // why platform now follows oauth.
  EXPECT_EQ(readText(path), R"({
  "oauth": {
    "client_id": "cid"
  },
  "platform": "web"
}
)");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Reads the result back through the environment variable instead of --file, so both ways must
  // lead to the same file.
  auto status = run({"auth", "status"}, {{"NIMBREL_SETTINGS_PATH", path}});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"client_id\": \"cid\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"logged_in\": false"), std::string::npos) << status.out;
}

// The token search also takes members named in another letter case; logout must remove what
// it would take, or the next tool call still sends a token.
TEST_F(AuthSettingsTest, LogoutRemovesThePATTheSearchWouldSend) {
  struct Case {
    const char* name;
    const char* settings;
    const char* after;  // the file once logged out
  };
  // Every matching member goes, not just the first, and an emptied oauth object stays as {}.
  // U+212A, the Kelvin sign, folds to k in Unicode, so lowering only ASCII letters would leave
  // that token behind.
  const Case cases[] = {
      {"member in capitals", R"({"oauth": {"PAT_Token": "pat_A", "client_id": "cid"}})",
       "{\n  \"oauth\": {\n    \"client_id\": \"cid\"\n  }\n}\n"},
      {"object in capitals", R"({"Oauth": {"pat_token": "pat_A", "client_id": "cid"}})",
       "{\n  \"Oauth\": {\n    \"client_id\": \"cid\"\n  }\n}\n"},
      {"both in capitals", R"({"OAUTH": {"Pat_Token": "pat_A"}, "platform": "web"})",
       "{\n  \"OAUTH\": {},\n  \"platform\": \"web\"\n}\n"},
      {"two spellings", R"({"oauth": {"PAT_TOKEN": "pat_A", "pat_Token": "pat_B"}})",
       "{\n  \"oauth\": {}\n}\n"},
      {"Kelvin sign", R"({"oauth": {"pat_to\u212Aen": "pat_A"}})", "{\n  \"oauth\": {}\n}\n"},
      {"exact and folded", R"({"oauth": {"pat_token": "pat_A", "Pat_token": "pat_B"}})",
       "{\n  \"oauth\": {}\n}\n"},
  };
  // A dry run needs the token but no server, which makes its exit status a test for whether the
  // search finds one.
  const std::vector<std::string> dryRun{
      "tool", "quote", "--dry-run", "--jsonrpc-url", "http://127.0.0.1:1/rpc", "--input", "{}"};
  for (const auto& c : cases) {
    store(defaultFile(), c.settings);
    auto before = run(dryRun);
    // Without this check a fixture whose token was never found would pass the later checks for the
    // wrong reason.
    ASSERT_EQ(before.status, 0) << c.name << ": the fixture holds no usable token: " << before.err;

    auto r = run({"auth", "logout"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find("\"logged_in\": false"), std::string::npos) << c.name;
    EXPECT_EQ(readText(defaultFile()), c.after) << c.name;

    // The same command must now fail for want of a token.
    auto after = run(dryRun);
    EXPECT_EQ(after.status, 1) << c.name;
    EXPECT_TRUE(startsWith(
        after.err, "{\n  \"error\": \"oauth.pat_token is empty in " + std::string(kDefaultPath)))
        << c.name << ": " << after.err;
  }
}

TEST_F(AuthSettingsTest, LogoutOfInvalidFileFailsAndChangesNothing) {
  // Valid JSON but not an object: logout refuses it and must leave the bytes as they were.
  store(defaultFile(), "[1, 2]");
  auto r = run({"auth", "logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(startsWith(r.err, "{\n  \"error\": \"failed to logout: ")) << r.err;
  EXPECT_EQ(readText(defaultFile()), "[1, 2]");
}

}  // namespace
}  // namespace nimbrel::e2e
