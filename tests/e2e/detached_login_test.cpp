// auth login --detach and auth callback-helper through the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "base/value_format.h"
#include "harness.h"
#include "httplib.h"
#include "login_support.h"

namespace nimbrel::e2e {
namespace {

using base::formatValue;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tilde is left for the program to expand. The output must repeat this text unchanged while
// the file lands in settingsDir(), so the directory name "cfg" has to be the same in both.
const char kSettingsPath[] = "~/cfg/settings.json";
// RFC 7636 appendix B: a verifier and its S256 challenge.
const char kVerifier[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The hand-written session gives the helper the verifier while the portal URL carries this
// challenge, so the two constants can only be changed together.
const char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

std::string jsonEscapedURL(std::string url) {
  for (std::size_t at = url.find('&'); at != std::string::npos; at = url.find('&', at))
    url.replace(at, 1, "\\u0026");
  return url;
}

// A detached login outlives the command that starts it. The test process therefore adopts the
// helpers, which lets a test wait for one and lets TearDown end those left over. Settings,
// session, ready and log files all land in settingsDir(), below a home directory made for the one
// test.
class DetachedLoginTest : public ::testing::Test {
 protected:
  // On Linux an orphaned process goes to its nearest subreaper ancestor. Once the launcher exits,
  // its helper thus becomes a child of this process, which can then collect its exit status.
  static void SetUpTestSuite() { becomeSubreaper(); }
  // Any helper a failed assertion left behind is ours by now.
  void TearDown() override { killAdoptedHelpers(); }

  // Without a sandbox the addresses point to a loopback port that stands for no server. That is
  // enough for tests whose login is not meant to get as far as the portal or the gateway.
  Env env(const Sandbox* sandbox) const {
    Env e = cleanEnv(home.path());
    e["NIMBREL_SETTINGS_PATH"] = kSettingsPath;
    e["NIMBREL_OAUTH_BASE_URL"] = sandbox ? sandbox->oauthBaseURL() : "http://127.0.0.1:9/oauth";
    e["NIMBREL_JSONRPC_URL"] = sandbox ? sandbox->gatewayURL() : "http://127.0.0.1:9/rpc";
    return e;
  }

  RunResult run(std::vector<std::string> args, const Sandbox* sandbox = nullptr,
                const Env& extra = {}) const {
    RunOptions options;
    options.args = std::move(args);
    options.env = env(sandbox);
    // Applied last, so a test can replace a variable of the base environment, as the one with a
    // broken PATH does.
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.deadline = 60s;
    return runCLI(options);
  }

  std::string settingsDir() const { return home.file("cfg"); }

  // The directory is created here because no launcher has run to do it. The file name is fixed, so
  // a second call overwrites the first session, and the ready paths in the tests use the same
  // "auth-login-hand" stem.
  std::string writeSession(const std::string& body) const {
    fs::create_directories(settingsDir());
    std::string path = settingsDir() + "/auth-login-hand.json";
    writeText(path, body);
    return path;
  }

  // A session as the launcher would write it, for the portal and gateway in `e`.
  std::string sessionJSON(const Env& e, int port, const std::string& extra) const {
    // `extra` is pasted in right after the last field, so it must be empty or begin with a comma,
    // as in `, "timeout_seconds": 30`. The state and client_id here have to match those in the
    // portal URL that a test builds by hand.
    return R"({"state": "hand-state", "code_verifier": ")" + std::string(kVerifier) +
           R"(", "code_challenge": ")" + kChallenge + R"(", "oauth_base_url": ")" +
           e.at("NIMBREL_OAUTH_BASE_URL") + R"(", "jsonrpc_url": ")" + e.at("NIMBREL_JSONRPC_URL") +
           R"(", "callback_addr": "127.0.0.1:)" + std::to_string(port) +
           R"(", "client_id": "tarnwick", "settings_path": "~/cfg/settings.json",)" +
           R"( "gateway_env": "prod")" + extra + "}";
  }

  TempDir home;
};

TEST_F(DetachedLoginTest, ReturnsAtOnceAndTheHelperCompletesTheLogin) {
  Sandbox sandbox({"--auto-approve"});
  // The port has to be known beforehand, since --detach refuses port 0.
  const int port = freePort();
  const std::string callbackURL = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  // A descriptor the caller leaks into the launcher must not reach the helper either.
  int leak[2];
  // pipe() does not set close-on-exec, so its descriptors can pass on to the launcher. Both ends
  // stay open here until the launcher has returned.
  ASSERT_EQ(::pipe(leak), 0);
  struct stat leakStat;
  ::fstat(leak[1], &leakStat);
  // Linux shows a pipe in /proc as "pipe:[inode]". Comparing by inode finds the leaked pipe under
  // whatever descriptor number it has in the helper.
  const fs::path leaked = "pipe:[" + std::to_string(leakStat.st_ino) + "]";
  auto r =
      run({"auth", "login", "--detach", "--callback-addr", "127.0.0.1:" + std::to_string(port)},
          &sandbox);
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc && doc->find("data")) << r.out;
  const auto& data = *doc->find("data");
  const pid_t pid = static_cast<pid_t>(data.find("helper_pid")->asNumber());
  adoptedHelper helper(pid);
  ASSERT_GT(pid, 0);

  const std::string url = *data.findString("authorization_url");
  // The state is the last parameter, and 7 is the length of "&state=", so the rest of the URL is
  // the state. The launcher uses the same text in the names of its files.
  const std::string state = url.substr(url.rfind("&state=") + 7);
  const std::string stem = settingsDir() + "/auth-login-" + state;
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // test. What follows the prefix, the challenge and the state, differs from run to run.
  ASSERT_EQ(url.rfind(sandbox.oauthBaseURL() + "/pats?callback_uri=http%3A%2F%2F127.0.0.1%3A" +
                          std::to_string(port) + "%2Fcallback&client_id=tarnwick&code_challenge=",
                      0),
            0u)
      << url;
  // The document is compared as text, not as parsed values, so that key order, indentation, the
  // escaped "&" and the absence of further keys are checked too. With no --timeout given, 90
  // seconds is the default, which the message on standard error shows as 1m30s.
  std::string document = "{\n  \"data\": {\n";
  document += "    \"authorization_url\": \"" + jsonEscapedURL(url) + "\",\n";
  document += "    \"callback_url\": \"" + callbackURL + "\",\n";
  document += "    \"gateway_env\": \"prod\",\n";
  document += "    \"helper_pid\": " + std::to_string(pid) + ",\n";
  document += "    \"log_path\": \"" + stem + ".log\",\n";
  document += "    \"oauth_base_url\": \"" + sandbox.oauthBaseURL() + "\",\n";
  document += "    \"settings_path\": \"~/cfg/settings.json\",\n";
  document += "    \"timeout_seconds\": 90\n  },\n  \"success\": true\n}\n";
  EXPECT_EQ(r.out, document);
  EXPECT_EQ(r.err, "Please visit the following URL to complete Nimbrel PAT login:\n" + url +
                       "\nDetached OAuth callback helper started with pid " + std::to_string(pid) +
                       ", listening on " + callbackURL +
                       ", timeout 1m30s. Run `nimbrel-cli auth status` after browser "
                       "authorization completes.\n");

  // The helper runs in a session of its own, with nothing of the launcher but its files.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  // These entries exist only while the helper runs. It is still waiting for its callback here, so
  // the checks must come before the URL is visited below.
  const std::string procFd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(fs::read_symlink(procFd + "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(procFd + "1"), stem + ".log");
  EXPECT_EQ(fs::read_symlink(procFd + "2"), stem + ".log");
  for (const auto& fd : fs::directory_iterator(procFd)) {
    // The list is read from a live process, and a descriptor may be closed before its link is
    // read. With the error code, read_symlink then returns an empty path instead of throwing, and
    // an empty path is not the leaked pipe.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), leaked) << fd.path();
  }
  // Only the session file's path goes on the command line, never the verifier.
  EXPECT_EQ(processArgs(pid),
            (std::vector<std::string>{fs::canonical(cliPath()), "auth", "callback-helper",
                                      "--session-file", stem + ".json"}));

  EXPECT_EQ(fileMode(settingsDir()), "0700");
  EXPECT_EQ(fileMode(stem + ".json"), "0600");
  EXPECT_EQ(fileMode(stem + ".ready.json"), "0600");
  EXPECT_EQ(fileMode(stem + ".log"), "0600");
  // Has to be read before the login completes, because the helper removes the file.
  auto session = base::parseJSON(readText(stem + ".json"));
  ASSERT_TRUE(session && session->isObject());
  EXPECT_EQ(*session->findString("settings_path"), kSettingsPath);
  EXPECT_EQ(*session->findString("ready_path"), stem + ".ready.json");
  const std::string verifier = *session->findString("code_verifier");
  EXPECT_EQ(verifier.size(), 86u);
  // The verifier is the secret half of the exchange, so it may stand in the session file but not
  // in anything the launcher prints.
  EXPECT_EQ((r.out + r.err).find(verifier), std::string::npos);
  auto ready = base::parseJSON(readText(stem + ".ready.json"));
  ASSERT_TRUE(ready && ready->find("pid"));
  // The helper writes its own pid here, so a match shows that the launcher reported the process
  // that is really listening and not one in between.
  EXPECT_EQ(ready->find("pid")->asNumber(), pid);
  EXPECT_EQ(*ready->findString("callback_url"), callbackURL);

  // The sandbox approves by itself and redirects to the callback, so this one call plays the
  // user's whole part in the browser.
  auto page = browse(url);
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200) << page->body;
  // Waiting for the exit comes first: from here on the helper changes no more files, so settings,
  // session file and log can be checked without polling.
  EXPECT_EQ(helper.waitExit(30s), std::optional<int>(0));

  auto settings = base::parseJSON(readText(settingsDir() + "/settings.json"));
  ASSERT_TRUE(settings && settings->find("oauth")) << readText(settingsDir() + "/settings.json");
  const std::string* pat = settings->find("oauth")->findString("pat_token");
  ASSERT_TRUE(pat && !pat->empty());
  EXPECT_EQ(*settings->find("oauth")->findString("client_id"), "tarnwick");
  // The session file goes because it holds the verifier; the ready file stays.
  EXPECT_FALSE(fs::exists(stem + ".json"));
  EXPECT_TRUE(fs::exists(stem + ".ready.json"));
  const std::string log = readText(stem + ".log");
  // An exact comparison, so anything else the helper printed to either stream would show up here.
  EXPECT_EQ(log, "detached oauth callback helper listening on " + callbackURL +
                     "\ndetached oauth callback helper saved PAT to ~/cfg/settings.json\n");
  auto events = base::parseJSON(sandbox.get("/_sandbox/events"));
  ASSERT_TRUE(events && events->isArray() && events->asArray().size() == 1);
  const auto& event = events->asArray()[0];
  EXPECT_EQ(formatValue(event.find("params")->find("arguments")->find("payload")->find("mode")),
            "detached_callback_helper");
  EXPECT_TRUE(event.find("token_issued")->asBool());
}

TEST_F(DetachedLoginTest, TimeoutIsReportedInWholeSecondsAndAsDurationText) {
  struct {
    const char* flag;
    const char* seconds;
    const char* text;
  } cases[] = {
      {"90", "90", "1m30s"},
      {"1.5s", "1", "1.5s"},  // truncated, not rounded
      {"500ms", "0", "500ms"},
  };
  for (const auto& c : cases) {
    const int port = freePort();
    auto r = run({"auth", "login", "--detach", "--timeout", c.flag, "--callback-addr",
                  "127.0.0.1:" + std::to_string(port)});
    auto doc = base::parseJSON(r.out);
    ASSERT_TRUE(doc && doc->find("data")) << c.flag << ": " << r.err;
    adoptedHelper helper(static_cast<pid_t>(doc->find("data")->find("helper_pid")->asNumber()));
    // The newline ends the number, so a longer one with the same first digits cannot match. In the
    // document this is the last key of "data"; in the session file below other keys follow, hence
    // the comma there.
    EXPECT_NE(r.out.find("\"timeout_seconds\": " + std::string(c.seconds) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(", timeout " + std::string(c.text) + ". Run `nimbrel-cli auth status`"),
              std::string::npos)
        << r.err;
    // The session file differs from the log just in its ending, so the four characters of ".log"
    // are replaced: "auth-login-X.log" gives "auth-login-X.json".
    std::string sessionPath = *doc->find("data")->findString("log_path");
    sessionPath.replace(sessionPath.size() - 4, 4, ".json");
    EXPECT_NE(readText(sessionPath).find("\"timeout_seconds\": " + std::string(c.seconds) + ",\n"),
              std::string::npos);
  }
}

TEST_F(DetachedLoginTest, BrowserThatCannotStartIsOnlyAWarning) {
  const int port = freePort();
  // PATH names a directory that does not exist, so no opener can be found. There is no sandbox
  // either, because the test ends with the launcher's messages.
  auto r = run({"auth", "login", "--detach", "--open", "--callback-addr",
                "127.0.0.1:" + std::to_string(port)},
               nullptr, {{"PATH", home.file("no-such-bin")}});
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc && doc->find("data")) << r.err;
  adoptedHelper helper(static_cast<pid_t>(doc->find("data")->find("helper_pid")->asNumber()));
  EXPECT_EQ(r.status, 0);
  // The warning comes first: the browser is started before the user is asked to visit the URL.
  const std::string warning = "Could not open browser automatically: ";
  const std::string visit = "\nPlease visit the following URL to complete Nimbrel PAT login:\n";
  ASSERT_TRUE(r.err.starts_with(warning)) << r.err;
  auto lineEnd = r.err.find('\n');
  // Some text has to follow the fixed part on the same line: the reason why the browser did not
  // start.
  EXPECT_GT(lineEnd, warning.size());
  // `visit` begins with the newline that ends the warning, so this also proves that nothing is
  // printed between the two messages.
  EXPECT_EQ(r.err.substr(lineEnd, visit.size()), visit) << r.err;
}

TEST_F(DetachedLoginTest, HelperStartsWithoutTokenVariables) {
  const int port = freePort();
  // The helper obtains its PAT from the login, so it needs none of these. The variable that merely
  // names a token file is to be dropped as well.
  const Env tokens{{"NIMBREL_BEARER_TOKEN", "bearer-secret"},
                   {"NIMBREL_PAT_TOKEN", "pat-secret"},
                   {"NIMBREL_PARLEY_CLI_PAT_TOKEN", "parley-secret"},
                   {"NIMBREL_BEARER_TOKEN_FILE", home.file("token")}};
  auto r =
      run({"auth", "login", "--detach", "--callback-addr", "127.0.0.1:" + std::to_string(port)},
          nullptr, tokens);
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc && doc->find("data")) << r.err;
  const auto pid = static_cast<pid_t>(doc->find("data")->find("helper_pid")->asNumber());
  adoptedHelper helper(pid);
  // Linux keeps here the environment a process was started with, as NAME=value entries that each
  // end in a NUL, hence the delimiter below. Just the names are kept, so a failure does not print
  // the values.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> names;
  for (std::string entry; std::getline(in, entry, '\0');)
    names.push_back(entry.substr(0, entry.find('=')));
  // The launcher's other variables do reach it: this is the helper's environment.
  EXPECT_NE(std::find(names.begin(), names.end(), "NIMBREL_SETTINGS_PATH"), names.end());
  for (const auto& [name, value] : tokens)
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST_F(DetachedLoginTest, LauncherRejectsAddressesBeforeWritingAnything) {
  // Keeps its port taken for the whole test, so the last case meets an address already in use.
  loopbackListener busy;
  const std::string busyAddr = "127.0.0.1:" + std::to_string(busy.port());
  // The error texts are written as they appear inside the JSON document, with quotes and angle
  // brackets escaped, because they are compared with raw standard error. An empty port counts as
  // port 0, while an address with no colon at all is reported as malformed.
  struct {
    std::string addr;
    std::string error;
  } cases[] = {
      {"127.0.0.1:0", "--detach requires a fixed callback port"},
      {"127.0.0.1:", "--detach requires a fixed callback port"},
      {"127.0.0.1",
       "invalid oauth callback address \\\"127.0.0.1\\\": address 127.0.0.1: missing port in "
       "address"},
      {busyAddr, "oauth callback server unavailable on http://" + busyAddr +
                     "/callback: listen tcp " + busyAddr +
                     ": bind: address already in use. Close the local process using this port or "
                     "retry with --callback-addr 127.0.0.1:\\u003cfree-port\\u003e"},
  };
  for (const auto& c : cases) {
    auto r = run({"auth", "login", "--detach", "--callback-addr", c.addr});
    EXPECT_EQ(r.status, 1) << c.addr;
    EXPECT_EQ(r.out, "") << c.addr;
    EXPECT_EQ(r.err, failureDocument(c.error)) << c.addr;
    // The directory is not removed between cases, so once one case has created it, the later ones
    // fail here too.
    EXPECT_FALSE(fs::exists(settingsDir())) << c.addr;
  }
}

// The session file holds the code verifier: a launcher that fails after writing it, or whose
// helper ends before it is ready, must not leave it behind.
TEST_F(DetachedLoginTest, FailedLaunchLeavesNoSessionFile) {
  // The second case depends on this loader, the one of 64-bit x86 Linux with glibc. On other
  // systems the whole test is skipped.
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) GTEST_SKIP() << "no " << loader;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  const std::vector<std::string> login{"auth", "login", "--detach", "--callback-addr", addr};
  const std::string dir = settingsDir();

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::function<void()> inChild;
    std::string errorStart;
  };
  // The loader takes the program to run as its first argument, followed by that program's own
  // arguments.
  std::vector<std::string> viaLoader{cliPath()};
  viaLoader.insert(viaLoader.end(), login.begin(), login.end());
  const Case cases[] = {
      // The write stops part way, after the verifier's first bytes.
      {"session file cut short", cliPath(), login,
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         // With SIGXFSZ ignored, a write past 120 bytes returns an error instead of killing the
         // process, so the launcher lives on to clean up. Both the ignored signal and the limit
         // survive exec.
         rlimit limit{.rlim_cur = 120, .rlim_max = 120};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "write " + dir + "/auth-login-"},
      // Run through the loader, the launcher's own executable is the loader: its helper fails to
      // start the command line as a program and exits at once, without reading the session.
      {"helper exits before it is ready", loader, viaLoader, nullptr,
       "detached oauth callback helper exited with status 127 before it became ready; log_path: " +
           dir + "/auth-login-"},
  };
  for (const auto& c : cases) {
    // Starts each case without the directory, so that a log left by the case before cannot be
    // mistaken for this one's and the check that the directory exists means something.
    fs::remove_all(dir);
    RunOptions o;
    o.args = c.args;
    o.env = env(nullptr);
    o.deadline = 60s;
    o.inChild = c.inChild;
    auto r = runProcess(c.program, o);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The whole of standard error must parse as one document, so a launch that fails may not print
    // the URL to visit first. Only the start of the message is compared, since the random state is
    // part of the path in it.
    auto failure = base::parseJSON(r.err);
    ASSERT_TRUE(failure && failure->findString("error")) << c.name << ": " << r.err;
    EXPECT_TRUE(failure->findString("error")->starts_with(c.errorStart)) << c.name << ": " << r.err;
    // Shows that the launcher got as far as creating its files. A failure before that point would
    // leave no session file either and prove nothing.
    ASSERT_TRUE(fs::exists(dir)) << c.name;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      EXPECT_TRUE(name.ends_with(".log")) << c.name << " left " << name;
    }
  }
}

// With standard output closed, the first file the launcher opens would take its number; the
// document must not land in that file, nor count as written.
TEST_F(DetachedLoginTest, ClosedStdoutIsAFailureAndFillsNoFile) {
  Sandbox sandbox({"--auto-approve"});
  RunOptions o;
  o.args = {"auth", "login", "--detach", "--callback-addr",
            "127.0.0.1:" + std::to_string(freePort())};
  o.env = env(&sandbox);
  o.deadline = 60s;
  // Runs in the child alone, so the test keeps its own standard output. No document arrives, hence
  // there is no pid to read, and a helper that is still running is left to TearDown.
  o.inChild = [] { ::close(1); };
  auto r = runCLI(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with(failureDocument("failed to write to standard output: Bad file descriptor")))
      << r.err;
  // The key "authorization_url" belongs to the launcher's document, so finding it in a file would
  // mean that the document was written there.
  for (const auto& entry : fs::directory_iterator(settingsDir())) {
    EXPECT_EQ(readText(entry.path()).find("authorization_url"), std::string::npos) << entry.path();
  }
}

TEST_F(DetachedLoginTest, HelperRejectsMissingOrBrokenSessions) {
  const std::string ready = settingsDir() + "/auth-login-hand.ready.json";
  // The cases turn on whether the session could be parsed. Text that is not JSON, or a field of
  // the wrong kind, leaves the file in place; a session that parses but lacks a value is removed.
  // A challenge of one blank counts as missing.
  struct {
    const char* name;
    std::optional<std::string> session;  // nullopt: no file
    bool passPath;
    std::string error;  // the whole message, or its start when it ends with ": "
    bool sessionRemains;
  } cases[] = {
      {"no flag", std::nullopt, false, "--session-file is required", false},
      {"missing file", std::nullopt, true,
       "read detached oauth session: open " + settingsDir() +
           "/auth-login-hand.json: no such file or directory",
       false},
      // Nothing was parsed, so the file is not the helper's to remove.
      {"not JSON", "state=x", true, "parse detached oauth session: ", true},
      {"wrong kind", R"({"timeout_seconds": "90"})", true, "parse detached oauth session: ", true},
      {"blank challenge",
       R"({"state": "s", "code_verifier": "v", "code_challenge": " ", "ready_path": ")" + ready +
           "\"}",
       true, "detached oauth session is incomplete", false},
  };
  for (const auto& c : cases) {
    std::string path = settingsDir() + "/auth-login-hand.json";
    if (c.session) writeSession(*c.session);
    std::vector<std::string> args{"auth", "callback-helper"};
    // The blanks around the path must be trimmed by the helper: the message for a missing file
    // names the path without them.
    if (c.passPath) args.insert(args.end(), {"--session-file", " " + path + " "});
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    auto doc = base::parseJSON(r.err);
    ASSERT_TRUE(doc && doc->findString("error")) << c.name << ": " << r.err;
    const std::string& message = *doc->findString("error");
    // An expected text that ends in ": " is just a prefix, because the parser's own words follow.
    // The size check demands that there are some.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.error) && message.size() > c.error.size())
          << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.error) << c.name;
    }
    EXPECT_EQ(fs::exists(path), c.sessionRemains) << c.name;
    EXPECT_FALSE(fs::exists(ready)) << c.name;
    // Clears the way for the next case. Removing a file that does not exist is not an error here.
    fs::remove(path);
  }
}

TEST_F(DetachedLoginTest, HelperWithoutReadyPathStillCompletesTheLogin) {
  Sandbox sandbox({"--auto-approve"});
  const int port = freePort();
  const std::string callbackURL = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  std::string path = writeSession(sessionJSON(env(&sandbox), port, R"(, "timeout_seconds": 30)"));

  RunResult r;
  // run() returns only when the helper has ended, and the helper ends only after its callback. It
  // therefore needs a thread of its own while this one plays the browser.
  std::thread helper([&] {
    r = run({"auth", "callback-helper", "--session-file", path}, &sandbox);
  });
  // With no ready file to watch for, the port is polled until it accepts a connection. Connecting
  // without sending a request does not end the login.
  bool listening = waitUntil([&] { return acceptsConnections(port); }, 20s);
  if (listening) {
    // Built by hand as no launcher printed a URL. The state has to be the one in sessionJSON(), or
    // the helper would see a mismatch.
    auto page = browse(sandbox.oauthBaseURL() + "/pats?callback_uri=http%3A%2F%2F127.0.0.1%3A" +
                       std::to_string(port) + "%2Fcallback&client_id=tarnwick&code_challenge=" +
                       kChallenge + "&code_challenge_method=S256&state=hand-state");
    EXPECT_TRUE(page && page->status == 200);
  }
  // Must come before any ASSERT that can return: destroying a thread that has not been joined ends
  // the program. It also makes `r` ready to read, since the thread writes it. If no callback came,
  // the session's 30 seconds or the deadline in run() end the wait.
  helper.join();
  ASSERT_TRUE(listening) << r.err;

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Started by hand, the helper reports on standard error. These are the same two lines that end
  // up in the log file when a launcher starts it.
  EXPECT_EQ(r.err, "detached oauth callback helper listening on " + callbackURL +
                       "\ndetached oauth callback helper saved PAT to ~/cfg/settings.json\n");
  EXPECT_FALSE(fs::exists(path));
  for (const auto& entry : fs::directory_iterator(settingsDir()))
    EXPECT_FALSE(entry.path().string().ends_with(".ready.json")) << entry.path();
  auto settings = base::parseJSON(readText(settingsDir() + "/settings.json"));
  ASSERT_TRUE(settings && settings->find("oauth"));
  EXPECT_NE(settings->find("oauth")->findString("pat_token"), nullptr);
}

TEST_F(DetachedLoginTest, HelperGivesUpWhenNoCallbackComes) {
  const int port = freePort();
  const std::string ready = settingsDir() + "/auth-login-hand.ready.json";
  // One second is enough, since nobody visits the callback. No sandbox runs, as the login stops
  // before it would need one.
  std::string path = writeSession(
      sessionJSON(env(nullptr), port, R"(, "timeout_seconds": 1, "ready_path": ")" + ready + "\""));

  auto r = run({"auth", "callback-helper", "--session-file", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The listening line comes first, which shows that the helper had its port and failed by
  // waiting, not by starting.
  EXPECT_EQ(r.err,
            "detached oauth callback helper listening on http://127.0.0.1:" + std::to_string(port) +
                "/callback\n" + failureDocument("oauth callback timeout"));
  // A login that timed out also removes its session file, so the verifier does not stay on disk.
  // The ready file remains, as it does after a login that succeeds.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fileMode(ready), "0600");
  EXPECT_FALSE(fs::exists(ready + ".tmp"));
  EXPECT_FALSE(fs::exists(settingsDir() + "/settings.json"));
}

}  // namespace
}  // namespace nimbrel::e2e
