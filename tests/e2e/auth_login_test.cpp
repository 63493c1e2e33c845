// auth login through the built binary against nimbrel-sandbox, with the test itself playing
// the browser: it reads the portal URL from the program's standard error and follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "harness.h"
#include "httplib.h"
#include "login_support.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;

// startLogin cuts this exact text off standard error to reach the URL, so it must match the
// program's wording and line feed.
const std::string kVisitLine = "Please visit the following URL to complete Nimbrel PAT login:\n";
const std::string kSettingsPath = "~/.quib-agent/parley-media/settings.json";

// The whole standard output of a successful login, compared byte for byte, so key order and
// indentation count. It holds no PAT.
std::string loginDocument(const std::string& oauthBaseURL) {
  return "{\n"
         "  \"data\": {\n"
         "    \"client_id\": \"tarnwick\",\n"
         "    \"gateway_env\": \"prod\",\n"
         "    \"logged_in\": true,\n"
         "    \"oauth_base_url\": \"" +
         oauthBaseURL +
         "\",\n"
         "    \"settings_path\": \"" +
         kSettingsPath +
         "\"\n"
         "  },\n"
         "  \"success\": true\n"
         "}\n";
}

// Each test gets its own home directory and its own sandbox. The usual course is startLogin, then
// browse() on the returned URL or on its callback_uri, then finish() for the exit status and
// output, then a look at the settings file. With --auto-approve one browse() of the portal URL
// carries the login through.
class AuthLoginTest : public ::testing::Test {
 protected:
  AuthLoginTest() : sandbox({"--auto-approve"}) {}

  std::string settingsFile() const { return home.file(".quib-agent/parley-media/settings.json"); }

  RunOptions options(std::vector<std::string> extraArgs, const Env& extraEnv = {}) {
    RunOptions o;
    // Port 0 lets the system pick a free port, so a login does not depend on a fixed one. A test's
    // own flags come after these: the busy-port test needs its second --callback-addr to win over
    // this one.
    o.args = {"auth", "login", "--callback-addr", "127.0.0.1:0"};
    o.args.insert(o.args.end(), extraArgs.begin(), extraArgs.end());
    o.env = cleanEnv(home.path());
    o.env["NIMBREL_OAUTH_BASE_URL"] = sandbox.oauthBaseURL();
    o.env["NIMBREL_JSONRPC_URL"] = sandbox.gatewayURL();
    // Applied last, so a test can replace the sandbox addresses set above.
    for (const auto& [k, v] : extraEnv) o.env[k] = v;
    o.deadline = 60s;
    return o;
  }

  // Starts a login and waits for both of its standard-error lines; the portal URL.
  std::string startLogin(std::optional<StartedProcess>& login, std::vector<std::string> args,
                         const Env& env = {}) {
    login.emplace(cliPath(), options(std::move(args), env));
    // Output may arrive in pieces; waiting for the line feed after the second line keeps err()
    // from ending in the middle of it. back() is reached only once the text was found, so never on
    // an empty string.
    bool printed = login->waitForErr([](const std::string& err) {
      return err.find("Waiting for browser callback") != err.npos && err.back() == '\n';
    });
    EXPECT_TRUE(printed) << login->err();
    // A fatal ASSERT cannot be used in a function that returns a value, so "" reports the failure
    // and callers assert on it.
    if (!printed || !login->err().starts_with(kVisitLine)) return "";
    std::string rest = login->err().substr(kVisitLine.size());
    return rest.substr(0, rest.find('\n'));
  }

  std::string storedPAT() const { return patInSettings(readText(settingsFile())); }

  TempDir home;
  Sandbox sandbox;
};

TEST_F(AuthLoginTest, BrowserCallbackStoresThePATAndReportsTheLogin) {
  std::optional<StartedProcess> login;
  std::string portal = startLogin(login, {"--timeout", "30"});
  ASSERT_FALSE(portal.empty());
  EXPECT_EQ(login->err(), kVisitLine + portal + "\nWaiting for browser callback, timeout 30s.\n");

  // The portal URL: the sandbox's page, our loopback callback with its chosen port, no secret.
  std::string callback = queryParam(portal, "callback_uri");
  EXPECT_TRUE(portal.starts_with(sandbox.oauthBaseURL() + "/pats?callback_uri=http%3A%2F%2F"))
      << portal;
  EXPECT_TRUE(callback.starts_with("http://127.0.0.1:")) << callback;
  // The URL must carry the port actually bound; a browser could not come back to port 0.
  EXPECT_NE(callback, "http://127.0.0.1:0/callback");
  EXPECT_EQ(queryParam(portal, "code_challenge_method"), "S256");
  EXPECT_EQ(queryParam(portal, "client_id"), "tarnwick");

  auto page = browse(portal);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("授权成功</h1>"), std::string::npos);

  auto r = login->finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, loginDocument(sandbox.oauthBaseURL()));
  // Unchanged since the first check: success adds nothing to standard error.
  EXPECT_EQ(r.err, kVisitLine + portal + "\nWaiting for browser callback, timeout 30s.\n");

  std::string pat = storedPAT();
  // find("") would give 0, so an empty PAT has to stop the test before the leak checks below.
  ASSERT_FALSE(pat.empty());
  EXPECT_EQ(r.out.find(pat), std::string::npos);
  EXPECT_EQ(r.err.find(pat), std::string::npos);

  // The report went out with the new PAT, carrying exactly the login payload.
  auto events = base::parseJSON(sandbox.get("/_sandbox/events"));
  ASSERT_TRUE(events && events->isArray());
  ASSERT_EQ(events->asArray().size(), 1u);
  const auto& event = events->asArray()[0];
  EXPECT_TRUE(event.find("token_issued")->asBool());
  auto expected = base::parseJSON(R"({"arguments":{"name":"login","payload":{
      "cli_version":"0.1.4-beta.2","gateway_env":"prod","mode":"callback",
      "oauth_client_id":"tarnwick","source":"auth_login"}},"name":"mcp_event_report"})");
  ASSERT_TRUE(expected);
  // Both sides pass through the same writer, so the literal's line breaks do not matter while an
  // extra or missing field does.
  EXPECT_EQ(base::writeCompactJSON(*event.find("params")), base::writeCompactJSON(*expected));
}

// A bare number means seconds, 1.5m is 90 seconds and prints as 1m30s, and a blank value gives the
// same default as no flag.
TEST_F(AuthLoginTest, WaitingLineShowsTheTimeout) {
  struct {
    std::vector<std::string> flags;
    const char* shown;
  } cases[] = {
      {{"--timeout", "90"}, "1m30s"},
      {{"--timeout", "120"}, "2m0s"},
      {{"--timeout", "1.5m"}, "1m30s"},
      {{"--timeout", " "}, "1m30s"},
      {{}, "1m30s"},
  };
  for (const auto& c : cases) {
    std::optional<StartedProcess> login;
    std::string portal = startLogin(login, c.flags);
    ASSERT_FALSE(portal.empty());
    EXPECT_EQ(login->err(),
              kVisitLine + portal + "\nWaiting for browser callback, timeout " + c.shown + ".\n");
  }  // the login is killed here; it would wait for minutes
}

// No browser is involved, so runCLI can simply wait for the timeout. The URL in the middle differs
// from run to run, hence the separate checks of start and end.
TEST_F(AuthLoginTest, ShortAndZeroTimeoutsEndTheLogin) {
  struct {
    const char* timeout;
    const char* shown;
  } cases[] = {{"0", "0s"}, {"500ms", "500ms"}};
  for (const auto& c : cases) {
    auto r = runCLI(options({"--timeout", c.timeout}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(kVisitLine)) << r.err;
    EXPECT_TRUE(r.err.ends_with(std::string("\nWaiting for browser callback, timeout ") + c.shown +
                                ".\n" + failureDocument("oauth callback timeout")))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));
}

TEST_F(AuthLoginTest, MissingOpenerIsOnlyAWarning) {
  TempDir emptyBin;
  // A PATH with only an empty directory hides xdg-open. The exit status 1 comes from the zero
  // timeout, not from the opener: the login goes on to its timeout after the warning.
  auto r = runCLI(options({"--open", "--timeout", "0"}, {{"PATH", emptyBin.path()}}));
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.err.starts_with(kVisitLine)) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "\nWaiting for browser callback, timeout 0s.\n"
      "Could not open browser automatically: exec \"xdg-open\": executable file not found in "
      "$PATH\n" +
      failureDocument("oauth callback timeout")))
      << r.err;
}

TEST_F(AuthLoginTest, BadTimeoutFailsBeforeAnythingIsPrinted) {
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"--detach"}}) {
    extra.insert(extra.begin(), {"--timeout", "abc"});
    auto r = runCLI(options(extra));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Beginning with the JSON error proves that no portal URL came first.
    EXPECT_TRUE(r.err.starts_with("{\n  \"error\": \"invalid timeout \\\"abc\\\": ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\",\n  \"success\": false\n}\n")) << r.err;
  }
}

TEST_F(AuthLoginTest, BusyCallbackPortFailsBeforeThePortalURL) {
  // Keeps the port taken until the program has exited; released earlier, the bind could succeed.
  std::optional<loopbackListener> holder(std::in_place);
  ASSERT_TRUE(holder->listening());
  std::string address = "127.0.0.1:" + std::to_string(holder->port());

  auto r = runCLI(options({"--callback-addr", address}));
  holder.reset();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, failureDocument("oauth callback server unavailable on http://" + address +
                                   "/callback: listen tcp " + address +
                                   ": bind: address already in use. Close the local process "
                                   "using this port or retry with --callback-addr "
                                   "127.0.0.1:\\u003cfree-port\\u003e"));
}

TEST_F(AuthLoginTest, WrongStateLeavesTheSettingsFileAlone) {
  std::filesystem::create_directories(std::filesystem::path(settingsFile()).parent_path());
  const std::string before = "{\"keep\": true}\n";
  writeText(settingsFile(), before);

  std::optional<StartedProcess> login;
  std::string portal = startLogin(login, {});
  ASSERT_FALSE(portal.empty());
  // Goes straight to the callback with a state the login did not make. The callback refuses it
  // with 400, and the login ends rather than waiting for a better one.
  auto page = browse(queryParam(portal, "callback_uri") + "?state=forged&delivery_code=x");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400);

  auto r = login->finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(failureDocument("oauth state mismatch"))) << r.err;
  // The bytes must be the same, so even a rewrite of equal content in another layout would fail.
  EXPECT_EQ(readText(settingsFile()), before);
}

TEST_F(AuthLoginTest, FailedExchangeSavesAndReportsNothing) {
  std::optional<StartedProcess> login;
  std::string portal = startLogin(login, {});
  ASSERT_FALSE(portal.empty());
  // The right state but a code the portal never issued.
  auto page = browse(queryParam(portal, "callback_uri") + "?state=" + queryParam(portal, "state") +
                     "&delivery_code=never-issued");
  ASSERT_TRUE(page);
  // The page answers 200 although the exchange fails; the failure shows in the exit status and on
  // standard error.
  EXPECT_EQ(page->status, 200);

  auto r = login->finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(failureDocument("exchange PAT delivery failed with status 400")))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));
  EXPECT_EQ(sandbox.get("/_sandbox/events"), "[]\n");
}

// A failed report changes nothing about the login; the debug variable adds one line for it.
TEST_F(AuthLoginTest, EventReportFailureAndDebugLine) {
  // The variable is read without regard to case or surrounding spaces: " YeS ", TRUE and 1 turn
  // the line on, while on and 2 do not. The last case has a working gateway, so there is no
  // failure to print.
  struct {
    bool gatewayReachable;
    const char* debug;  // nullptr: unset
    bool line;
  } cases[] = {
      {false, nullptr, false}, {false, " YeS ", true}, {false, "TRUE", true}, {false, "1", true},
      {false, "on", false},    {false, "2", false},    {true, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gatewayReachable ? "gateway, " : "no gateway, ") +
                 (c.debug ? c.debug : "unset"));
    Env env;
    support::refusingPort closed;
    if (!c.gatewayReachable) env["NIMBREL_JSONRPC_URL"] = closed.origin() + "/mcp/nimbrel";
    if (c.debug) env["NIMBREL_AUTH_EVENT_DEBUG"] = c.debug;
    // The cases share one home; clearing it makes the PAT found at the end this login's own.
    std::filesystem::remove_all(home.file(".quib-agent"));

    std::optional<StartedProcess> login;
    std::string portal = startLogin(login, {}, env);
    ASSERT_FALSE(portal.empty());
    auto page = browse(portal);
    ASSERT_TRUE(page);
    auto r = login->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, loginDocument(sandbox.oauthBaseURL()));
    std::string lines = kVisitLine + portal + "\nWaiting for browser callback, timeout 1m30s.\n";
    if (c.line) {
      // Must be fatal: substr below throws if standard error is shorter than the expected lines.
      ASSERT_TRUE(r.err.starts_with(lines)) << r.err;
      std::string debug = r.err.substr(lines.size());
      EXPECT_TRUE(debug.starts_with("Nimbrel login event report failed: ")) << debug;
      EXPECT_EQ(std::count(debug.begin(), debug.end(), '\n'), 1) << debug;
      EXPECT_TRUE(debug.ends_with("\n"));
      EXPECT_EQ(debug.find(storedPAT()), std::string::npos);
    } else {
      EXPECT_EQ(r.err, lines);
    }
    EXPECT_FALSE(storedPAT().empty());
  }
}

}  // namespace
}  // namespace nimbrel::e2e
