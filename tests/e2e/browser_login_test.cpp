// auth login --open with a real headless browser: the opener stand-in hands the portal URL to
// Chromium, which follows the sandbox portal back to the loopback callback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/json_reader.h"
#include "harness.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Kills the browser's whole process group, whatever state the test ends in.
class browserGroup {
 public:
  explicit browserGroup(std::string pidFile) : pidFile_(std::move(pidFile)) {}
  ~browserGroup() {
    if (pid_t group = leader(); group > 0) {
      kill(-group, SIGKILL);
      waitUntil([&] { return kill(-group, 0) != 0 && errno == ESRCH; }, 10s);
    }
  }
  pid_t leader() const {
    std::string text = readText(pidFile_);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  bool gone() const {
    pid_t group = leader();
    return group > 0 && kill(-group, 0) != 0 && errno == ESRCH;
  }

 private:
  std::string pidFile_;
};

TEST(BrowserLogin, HeadlessChromiumCompletesTheLogin) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";

  Sandbox sandbox({"--auto-approve"});
  TempDir home, bin, profile;
  const std::string dom = bin.file("dom.html");
  const std::string pidFile = bin.file("browser.pid");
  browserGroup browser(pidFile);

  // The opener stand-in: a session of its own (so the test can end every browser process),
  // its pid recorded, then Chromium printing the DOM of the page it ends up on.
  writeText(bin.file("xdg-open"),
            "#!/bin/sh\n"
            "exec setsid sh -c 'echo $$ > \"$0\"; exec " +
                std::string(kChromium) +
                " --headless --no-sandbox --disable-gpu --no-first-run"
                " --disable-background-networking --disable-component-update --disable-sync"
                " --user-data-dir=\"$1\" --dump-dom \"$2\" > \"$3\" 2>/dev/null' \"" +
                pidFile + "\" \"" + profile.path() + "\" \"$1\" \"" + dom + "\"\n");
  chmod(bin.file("xdg-open").c_str(), 0755);

  RunOptions options;
  options.args = {"auth", "login", "--open", "--callback-addr", "127.0.0.1:0", "--timeout", "60"};
  options.env = cleanEnv(home.path());
  options.env["PATH"] = bin.path() + ":" + options.env["PATH"];
  options.env["NIMBREL_OAUTH_BASE_URL"] = sandbox.oauthBaseURL();
  options.env["NIMBREL_JSONRPC_URL"] = sandbox.gatewayURL();
  options.deadline = 90s;
  auto r = runCLI(options);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Could not open browser automatically"), std::string::npos) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"client_id\": \"tarnwick\",\n    \"gateway_env\": \"prod\",\n"
            "    \"logged_in\": true,\n    \"oauth_base_url\": \"" +
                sandbox.oauthBaseURL() +
                "\",\n    \"settings_path\": \"~/.quib-agent/parley-media/settings.json\"\n"
                "  },\n  \"success\": true\n}\n");

  // Chromium prints the page once it has loaded and then exits on its own.
  EXPECT_TRUE(waitUntil([&] { return browser.gone(); }, 30s));
  std::string page = readText(dom);
  EXPECT_NE(page.find("<h1>Corvane Work Quib Nimbrel 授权成功</h1>"), std::string::npos) << page;

  auto settings = base::parseJSON(readText(home.file(".quib-agent/parley-media/settings.json")));
  ASSERT_TRUE(settings && settings->find("oauth"));
  const std::string* pat = settings->find("oauth")->findString("pat_token");
  ASSERT_TRUE(pat && !pat->empty());
  EXPECT_EQ(r.out.find(*pat), std::string::npos);
  EXPECT_EQ(r.err.find(*pat), std::string::npos);

  // The stored PAT now opens the gateway.
  RunOptions help;
  help.args = {"tool", "--help"};
  help.env = cleanEnv(home.path());
  help.env["NIMBREL_JSONRPC_URL"] = sandbox.gatewayURL();
  auto listed = runCLI(help);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_FALSE(listed.out.empty());
}

}  // namespace
}  // namespace nimbrel::e2e
