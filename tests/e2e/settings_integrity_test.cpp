// What a login and a logout do to a settings file that other tools share: members this
// program does not know keep their values, and a link stays a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "login_support.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SettingsIntegrityTest : public ::testing::Test {
 protected:
  SettingsIntegrityTest() : sandbox({"--auto-approve"}) {}

  // A whole interactive login against the sandbox, the browser following the portal URL.
  RunResult login(const std::string& settingsPath) {
    RunOptions o;
    o.args = {"auth",      "login", "--callback-addr", "127.0.0.1:0",
              "--timeout", "20",    "--file",          settingsPath};
    o.env = sandboxEnv(home.path(), sandbox);
    StartedProcess process(cliPath(), o);
    std::string portal = waitForPortalURL(process);
    EXPECT_FALSE(portal.empty()) << process.err();
    if (!portal.empty()) {
      auto page = browse(portal);
      EXPECT_TRUE(page && page->status == 200);
    }
    return process.finish(30s);
  }

  RunResult logout(const std::string& settingsPath) {
    RunOptions o;
    o.args = {"auth", "logout", "--file", settingsPath};
    o.env = cleanEnv(home.path());
    o.deadline = 20s;
    return runCLI(o);
  }

  TempDir home;
  Sandbox sandbox;
};

TEST_F(SettingsIntegrityTest, UnknownMembersKeepTheirValuesThroughALogin) {
  const std::string path = home.file("settings.json");
  writeText(path, R"({
  "zeta": {"deep": {"list": [1, "two", null, true, {"x": []}]}, "empty": {}},
  "big": 12345678901234567890,
  "negative": -9007199254740993,
  "tiny": 1.5E-7,
  "huge": 1e21,
  "price": 1.50,
  "text": "日本語 ✓ 😀 \u2028 <b>&amp;</b> \"q\" \\",
  "nothing": null,
  "yes": true,
  "no": false,
  "list": [],
  "ключ": "\u00e9\t\u0001",
  "platform": "web",
  "oauth": {"pat_token": "pat_old", "client_id": "old", "refresh": {"keep": [1, {"a": null}]}}
}
)");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  auto r = login(path);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = readText(path);
  const std::string pat = patInSettings(text);
  ASSERT_TRUE(pat.starts_with("pat_") && pat != "pat_old") << text;
  EXPECT_EQ(text, R"({
  "big": 12345678901234567000,
  "huge": 1e+21,
  "list": [],
  "negative": -9007199254740992,
  "no": false,
  "nothing": null,
  "oauth": {
    "client_id": "tarnwick",
    "pat_token": ")" + pat +
                      R"(",
    "refresh": {
      "keep": [
        1,
        {
          "a": null
        }
      ]
    }
  },
  "platform": "web",
  "price": 1.5,
  "text": "日本語 ✓ 😀 \u2028 \u003cb\u003e\u0026amp;\u003c/b\u003e \"q\" \\",
  "tiny": 1.5e-7,
  "yes": true,
  "zeta": {
    "deep": {
      "list": [
        1,
        "two",
        null,
        true,
        {
          "x": []
        }
      ]
    },
    "empty": {}
  },
  "ключ": "é\t\u0001"
}
)");
  EXPECT_EQ(fileMode(path), "0640");
  EXPECT_FALSE(fs::exists(path + ".bak"));
}

// Settings kept elsewhere and linked into place (a dotfiles checkout, say): the link must
// survive, and the file it points at is the one that changes.
TEST_F(SettingsIntegrityTest, LinkedSettingsFileStaysALink) {
  struct {
    const char* name;
    std::optional<std::string> target;  // nullopt: the link dangles until the login
    std::string afterLogout;
  } cases[] = {
      {"existing target", "{\"theme\": \"dark\"}\n",
       "{\n  \"oauth\": {\n    \"client_id\": \"tarnwick\"\n  },\n  \"platform\": \"\",\n"
       "  \"theme\": \"dark\"\n}\n"},
      {"dangling link", std::nullopt,
       "{\n  \"oauth\": {\n    \"client_id\": \"tarnwick\"\n  },\n  \"platform\": \"\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.file("dotfiles"));
    fs::remove_all(home.file("cfg"));
    fs::create_directories(home.file("dotfiles"));
    fs::create_directories(home.file("cfg"));
    const std::string target = home.file("dotfiles/settings.json");
    const std::string link = home.file("cfg/settings.json");
    if (c.target) {
      writeText(target, *c.target);
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }
    fs::create_symlink("../dotfiles/settings.json", link);

    auto in = login(link);
    ASSERT_EQ(in.status, 0) << in.err;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../dotfiles/settings.json");
    EXPECT_TRUE(patInSettings(readText(target)).starts_with("pat_")) << readText(target);
    // An existing file keeps its permission; a new one is private.
    EXPECT_EQ(fileMode(target), c.target ? "0640" : "0600");

    auto out = logout(link);
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../dotfiles/settings.json");
    EXPECT_EQ(readText(target), c.afterLogout);
    // No temporary file was left beside the link or the target.
    for (const auto* dir : {"cfg", "dotfiles"}) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(home.file(dir)))
        names.push_back(entry.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"settings.json"}) << dir;
    }
  }
}

}  // namespace
}  // namespace nimbrel::e2e
