// The MCP OAuth sign-in through the built binary against the reference SDK's example server and
// its demo authorization server, with headless Chromium as the browser, then a tool call that
// uses the stored sign-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/json_reader.h"
#include "harness.h"
#include "login_support.h"
#include "support/programs.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kNodeModules = NIMBREL_NODE_MODULES;
const std::string kExample = kNodeModules +
                             "/@modelcontextprotocol/sdk/dist/esm/examples/server/"
                             "simpleStreamableHttp.js";

std::string findNode() { return support::findOnPath("node"); }

// The SDK example with its demo authorization server on two ports of its own. The example
// binds the ports itself, so one taken in between is retried with fresh ones.
class exampleServer {
 public:
  explicit exampleServer(const std::vector<std::string>& flags) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      mcpPort_ = freePort();
      authPort_ = freePort();
      RunOptions options;
      options.args = {kExample};
      options.args.insert(options.args.end(), flags.begin(), flags.end());
      options.env = cleanEnv("/nonexistent");
      options.env["MCP_PORT"] = std::to_string(mcpPort_);
      options.env["MCP_AUTH_PORT"] = std::to_string(authPort_);
      options.inChild = [] { prctl(PR_SET_PDEATHSIG, SIGKILL); };
      process_ = std::make_unique<StartedProcess>(findNode(), options);
      // Both servers print a line once they listen; Node.js is slow to start on a busy machine.
      bool ready = process_->waitForErr(
          [&](const std::string&) {
            const std::string& out = process_->out();
            return out.find("Authorization Server listening") != std::string::npos &&
                   out.find("MCP Streamable HTTP Server listening") != std::string::npos;
          },
          60s);
      if (ready) return;
      log_ += process_->out() + process_->err();
      process_.reset();
    }
    throw std::runtime_error("the SDK example did not start: " + log_);
  }
  // The resource the example protects; the sign-in must name exactly this URL.
  std::string url() const { return "http://localhost:" + std::to_string(mcpPort_) + "/mcp"; }
  std::string issuer() const { return "http://localhost:" + std::to_string(authPort_) + "/"; }

 private:
  std::unique_ptr<StartedProcess> process_;
  int mcpPort_ = 0;
  int authPort_ = 0;
  std::string log_;
};

// Chromium in a session of its own, so that every process it starts is killed with it.
class headlessBrowser {
 public:
  headlessBrowser(const std::string& url, const std::string& profile) {
    RunOptions options;
    options.args = {"--headless",
                    "--no-sandbox",
                    "--disable-gpu",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--user-data-dir=" + profile,
                    "--dump-dom",
                    url};
    options.env = cleanEnv(profile);
    options.inChild = [] {
      setsid();
      prctl(PR_SET_PDEATHSIG, SIGKILL);
    };
    process_ = std::make_unique<StartedProcess>(kChromium, options);
    group_ = process_->pid();
  }
  ~headlessBrowser() {
    kill(-group_, SIGKILL);
    waitUntil([&] { return kill(-group_, 0) != 0 && errno == ESRCH; }, 10s);
  }
  headlessBrowser(const headlessBrowser&) = delete;
  headlessBrowser& operator=(const headlessBrowser&) = delete;
  // The page it ended on: Chromium prints it once loaded and exits on its own.
  RunResult finish() { return process_->finish(60s); }

 private:
  std::unique_ptr<StartedProcess> process_;
  pid_t group_ = 0;
};

class MCPSDKSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = support::missingMCPSDK(kNodeModules); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  }
};

// --oauth-strict makes the demo server refuse a code or a token whose RFC 8707 resource is not
// exactly its /mcp URL.
TEST_F(MCPSDKSignIn, BrowserSignInThenToolCall) {
  const std::vector<std::vector<std::string>> modes = {{"--oauth"}, {"--oauth", "--oauth-strict"}};
  for (const auto& flags : modes) {
    SCOPED_TRACE(flags.back());
    exampleServer server(flags);
    TempDir home, profile;

    RunOptions options;
    options.args = {"auth",       "login",           "--protocol",  "mcp",       "--jsonrpc-url",
                    server.url(), "--callback-addr", "127.0.0.1:0", "--timeout", "60s"};
    options.env = cleanEnv(home.path());
    StartedProcess login(cliPath(), options);
    const std::string visit =
        "Please visit the following URL to sign in to " + server.url() + ":\n";
    ASSERT_TRUE(login.waitForErr(
        [&](const std::string& err) {
          auto at = err.find("Waiting for browser callback");
          return at != std::string::npos && err.find('\n', at) != std::string::npos;
        },
        30s))
        << login.err();
    ASSERT_TRUE(login.err().starts_with(visit)) << login.err();
    std::string authorizeURL = login.err().substr(visit.size());
    authorizeURL.resize(authorizeURL.find('\n'));
    ASSERT_TRUE(authorizeURL.starts_with(server.issuer() + "authorize?")) << authorizeURL;

    // The demo authorization server approves at once and redirects to our callback.
    headlessBrowser browser(authorizeURL, profile.path());
    RunResult page = browser.finish();
    EXPECT_NE(page.out.find("<h1>Signed in</h1>"), std::string::npos) << page.out;

    RunResult r = login.finish(60s);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = base::parseJSON(r.out);
    ASSERT_TRUE(doc && doc->find("data")) << r.out;
    const base::JSONValue& data = *doc->find("data");
    EXPECT_TRUE(doc->find("success")->asBool());
    EXPECT_TRUE(data.find("logged_in")->asBool());
    EXPECT_EQ(*data.findString("server_url"), server.url());
    EXPECT_EQ(*data.findString("authorization_server"), server.issuer());
    ASSERT_EQ(data.find("scopes")->asArray().size(), 1u) << r.out;
    EXPECT_EQ(data.find("scopes")->asArray()[0].asString(), "mcp:tools");
    EXPECT_TRUE(data.findString("expires_at")) << r.out;
    // The demo server issues no refresh token.
    EXPECT_FALSE(data.find("renewable")->asBool());

    const std::string credentialsPath = *data.findString("credentials_path");
    auto stored = base::parseJSON(readText(credentialsPath));
    ASSERT_TRUE(stored && stored->find("servers") && stored->find("servers")->find(server.url()))
        << credentialsPath;
    const base::JSONValue& entry = *stored->find("servers")->find(server.url());
    const std::string token = *entry.findString("access_token");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(*entry.findString("resource"), server.url());
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(r.err.find(token), std::string::npos);

    RunOptions call;
    call.args = {"tool",       "greet", "--input",       R"({"name":"Ada"})",
                 "--protocol", "mcp",   "--jsonrpc-url", server.url()};
    call.env = cleanEnv(home.path());
    RunResult greeted = runCLI(call);
    ASSERT_EQ(greeted.status, 0) << greeted.err;
    auto result = base::parseJSON(greeted.out);
    ASSERT_TRUE(result && result->find("meta")) << greeted.out;
    EXPECT_TRUE(result->find("success")->asBool());
    EXPECT_EQ(*result->findString("data"), "Hello, Ada!");
    EXPECT_EQ(*result->find("meta")->findString("token_source"), "credentials");
    EXPECT_EQ(greeted.out.find(token), std::string::npos);
    EXPECT_EQ(greeted.err.find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrel::e2e
