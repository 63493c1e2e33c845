// Every command path, run with secrets it must never show: bearer tokens from each source,
// the PAT, code verifier and delivery code that a login creates, and the tokens and client
// secret of a sign-in to an MCP server. None may reach standard output, standard error, the
// detached log, a page, or a command line another user can read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "login_support.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixture's sandbox is started with this same value as its --token, so a run that delivers it
// succeeds and a run that prints it is caught by a plain text search.
const std::string kCanary = "pat_canary_9c41e7d2b6a5";
// Relative to HOME, the form in which filesHolding reports files, so the two can be compared
// directly.
const std::string kSettings = ".quib-agent/parley-media/settings.json";

// The name is more than a label for failure messages: expectOnlyPATOnDisk picks the expected files
// by comparing it with "PAT".
struct secret {
  std::string name;
  std::string value;
};
using places = std::vector<std::pair<std::string, std::string>>;  // where, text

// The assertion in here ends this helper and not the test that called it; the secrets after a
// failing one are then left unchecked.
void expectHidden(const std::vector<secret>& secrets, const places& where) {
  for (const auto& s : secrets) {
    // An empty value would be found at position 0 of every text and a very short one could match
    // by chance. Stopping here reports the real cause, a secret the test failed to capture, in
    // place of a string of false leaks.
    ASSERT_GE(s.value.size(), 8u) << s.name << " was not captured";
    for (const auto& [place, text] : where)
      EXPECT_EQ(text.find(s.value), std::string::npos) << s.name << " shows in " << place;
  }
}

// Files under `root`, as paths relative to it, whose bytes hold `value`.
std::vector<std::string> filesHolding(const std::string& root, const std::string& value) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are passed over; each regular file is read whole and searched for the exact
    // bytes.
    if (entry.is_regular_file() && readText(entry.path()).find(value) != std::string::npos)
      found.push_back(fs::relative(entry.path(), root));
  }
  // Directory iteration has no defined order, and callers compare the result with a literal list.
  std::sort(found.begin(), found.end());
  return found;
}

// On disk the secrets live only where they belong: the PAT in the settings file.
void expectOnlyPATOnDisk(const std::string& home, const std::vector<secret>& secrets) {
  // The comparison works both ways: a bearer token found in any file fails because its list is
  // empty, and a PAT missing from the settings file fails because its list has one entry.
  for (const auto& s : secrets) {
    std::vector<std::string> want;
    if (s.name == "PAT") want = {kSettings};
    EXPECT_EQ(filesHolding(home, s.value), want) << s.name;
  }
}

std::string origin(const std::string& url) {
  return url.substr(0, url.find('/', url.find("://") + 3));
}

// The login creates the PAT, so a test can learn its value only by reading it back after a
// successful login.
std::string storedPAT(const std::string& settingsPath) {
  return patInSettings(readText(settingsPath));
}

// A member of the program's last exchange request (the code verifier or the delivery code), as
// the portal received it.
std::string lastExchange(const Sandbox& sandbox, const std::string& member) {
  // One sandbox serves all cases of a test, so its request list can hold exchanges from earlier
  // cases. The loop therefore runs to the end and lets later matches overwrite earlier ones. The
  // result is "" when no exchange carried the member.
  auto requests = base::parseJSON(sandbox.get("/_sandbox/requests"));
  std::string value;
  for (const auto& r : requests->asArray()) {
    if (*r.findString("path") != "/oauth/v1/pats/exchange") continue;
    auto body = base::parseJSON(*r.findString("body"));
    // A body that is not JSON or lacks the member leaves the value found so far in place.
    if (body && body->findString(member)) value = *body->findString(member);
  }
  return value;
}

// Has the portal issue a delivery code for the login without handing it to the callback.
std::string issueCode(const std::string& portalURL) {
  // The redirect is read and not followed. Its Location header carries the code, and the program
  // goes on waiting at its callback until answerLogin sends it something.
  auto redirect = browse(portalURL, false);
  if (!redirect || redirect->status != 302) return "";
  return queryParam(redirect->get_header_value("Location"), "delivery_code");
}

// Spends the code with a wrong verifier, so the program's own exchange of it fails.
void burnCode(const Sandbox& sandbox, const std::string& code) {
  httplib::Client client(origin(sandbox.oauthBaseURL()));
  auto res = client.Post("/oauth/v1/pats/exchange",
                         R"({"code_verifier":"wrong","delivery_code":")" + code + "\"}",
                         "application/json");
  // The refusal is the wanted answer. A null result, meaning no response at all, is tested first
  // because it has no status to read. With any other outcome the code might still be good, and the
  // spentCode case would no longer exercise a failed exchange.
  EXPECT_TRUE(res && res->status == 400);
}

// genuine lets the portal redirect to the callback itself. wrongState brings a fresh code with a
// forged state, so the login must be refused on the state alone. spentCode brings the right state
// with a code already used up, so the refusal comes from the exchange.
enum class callbackKind { genuine, wrongState, spentCode };

// Sends the browser to the callback as the row says; the page it got.
std::string answerLogin(callbackKind kind, const std::string& portal, const Sandbox& sandbox,
                        std::string& code) {
  // `code` is written only for the two failing kinds. After a genuine login it is left as it was,
  // and callers fetch the delivery code with lastExchange.
  std::string url = portal;
  if (kind != callbackKind::genuine) {
    code = issueCode(portal);
    if (kind == callbackKind::spentCode) burnCode(sandbox, code);
    std::string state = kind == callbackKind::wrongState ? "forged" : queryParam(portal, "state");
    // The portal URL carries the callback address and the state as query parameters, so the
    // callback can be rebuilt from it. With code "abc" a forged answer ends in
    // "?state=forged&delivery_code=abc". This relies on callback_uri having no query of its own.
    url = queryParam(portal, "callback_uri") + "?state=" + state + "&delivery_code=" + code;
  }
  auto page = browse(url);
  EXPECT_TRUE(page);
  return page ? page->body : "";
}

// A detached login's session file sits beside its log: auth-login-<state>.json and .log.
std::string sessionPathOf(const std::string& logPath) {
  // The 4 is the length of ".log": "auth-login-ab.log" becomes "auth-login-ab.json". Callers check
  // helperPID before they get here, so the empty logPath of a failed launch is not passed in.
  return logPath.substr(0, logPath.size() - 4) + ".json";
}

// What a detached login's launcher reported; helperPID is 0 when it did not start one.
struct detachedLaunch {
  RunResult launcher;
  // Callers must assert that this is not 0 before they use the other fields, which stay empty in
  // that case.
  pid_t helperPID = 0;
  std::string authorizationURL;
  std::string logPath;
};

detachedLaunch launchDetached(const RunOptions& o) {
  // Runs the launcher to its end; the helper it started goes on in the background and is the
  // caller's to wait for.
  detachedLaunch out{.launcher = runCLI(o)};
  // A fatal assertion cannot be used in a function that returns a value, so failures are recorded
  // here and the caller stops on helperPID being 0.
  EXPECT_EQ(out.launcher.status, 0) << out.launcher.err;
  auto doc = base::parseJSON(out.launcher.out);
  const base::JSONValue* data = doc ? doc->find("data") : nullptr;
  if (data == nullptr || !data->find("helper_pid")) return out;
  out.helperPID = static_cast<pid_t>(data->find("helper_pid")->asNumber());
  out.authorizationURL = *data->findString("authorization_url");
  out.logPath = *data->findString("log_path");
  return out;
}

// An interactive MCP sign-in whose browser goes straight through: what it showed, or nullopt
// when it failed.
std::optional<places> signInAndShow(const RunOptions& o) {
  StartedProcess login(cliPath(), o);
  const std::string authorizationURL = waitForSignInURL(login);
  // As in launchDetached, the failure is recorded without a fatal assertion and nullopt tells the
  // caller to stop.
  EXPECT_FALSE(authorizationURL.empty()) << login.err();
  if (authorizationURL.empty()) return std::nullopt;
  // The browser has to reach the callback before finish is called, since the program waits for
  // that visit before it exits.
  auto page = browse(authorizationURL);
  auto r = login.finish(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return std::nullopt;
  return places{{"stdout", r.out}, {"stderr", r.err}, {"callback page", page ? page->body : ""}};
}

// A process's command line, its words joined by spaces.
std::string commandLineOf(pid_t pid) {
  // Each word is followed by a space, the last one too, which does not matter to a substring
  // search. Call it while the process still runs: an exited process has no command line left to
  // read.
  std::string out;
  for (const auto& arg : processArgs(pid)) out += arg + " ";
  return out;
}

// A browser opener in HOME/bin that records how it was called, in HOME/opened.
void installRecordingOpener(const TempDir& home) {
  fs::create_directories(home.file("bin"));
  // The script writes its own path and then each argument on a line of its own. $HOME is expanded
  // when the script runs, so the record lands in the HOME given to the program under test. A
  // second call would overwrite the first record.
  writeText(home.file("bin/xdg-open"),
            "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$HOME/opened\"\n");
  // The script needs the execute bit to be found through PATH. The caller must still put HOME/bin
  // in front of PATH.
  fs::permissions(home.file("bin/xdg-open"), fs::perms::owner_all);
}

// GoogleTest builds a new fixture object for each test, so each test gets its own sandbox, while
// the cases inside one test share it.
class SecretsSweepTest : public ::testing::Test {
 protected:
  // A detached helper outlives its launcher. As a subreaper this process becomes the helper's
  // parent on Linux and can wait for its exit status.
  static void SetUpTestSuite() { becomeSubreaper(); }
  // Runs after a failed assertion too, so a test that stops halfway leaves no helper behind.
  void TearDown() override { killAdoptedHelpers(); }

  RunResult run(const std::string& home, std::vector<std::string> args, const Env& extra = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = sandboxEnv(home, sandbox);
    // Applied after the sandbox's own settings, so an extra variable wins over one of the same
    // name.
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.deadline = 30s;
    return runCLI(o);
  }

  // The token makes calls with the canary succeed, and --auto-approve lets the portal answer a
  // login without a person clicking.
  Sandbox sandbox{{"--auto-approve", "--token", kCanary}};
};

// Crosses 9 token sources with 14 commands, 126 runs. The failing commands matter as much as the
// working ones, because error messages are where a token or a piece of the request would most
// easily be echoed.
TEST_F(SecretsSweepTest, BearerTokenFromEverySourceOnEveryCommandPath) {
  Sandbox stranger;  // knows no token: every call is refused
  TempDir files;
  // The newline is not part of the token, and the "file flag" row expects the call to work all the
  // same.
  writeText(files.file("token"), kCanary + "\n");
  // Spaces surround the token inside the JSON string, and the row using this file is marked as
  // working, so they must not be sent along.
  writeText(files.file("token.json"), R"({"access_token": " )" + kCanary + R"( "})");
  // Valid JSON under a key the program does not know: it has to complain about a file whose
  // content it must not quote.
  writeText(files.file("other-key.json"), R"({"token": ")" + kCanary + R"("})");
  // The closing brace is missing, so parsing fails right after the token, where an error message
  // with an excerpt would show it.
  writeText(files.file("truncated.json"), R"({"access_token": ")" + kCanary + "\"");
  struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> settings;
    // Whether the first command should succeed with this source. The unusable sources must make it
    // fail with status 1.
    bool works;
  } sources[] = {
      {"flag", {"--bearer-token", kCanary}, {}, {}, true},
      {"environment", {}, {{"NIMBREL_BEARER_TOKEN", kCanary}}, {}, true},
      {"PAT environment", {}, {{"NIMBREL_PAT_TOKEN", kCanary}}, {}, true},
      {"file flag", {"--bearer-token-file", files.file("token")}, {}, {}, true},
      {"JSON file from the environment",
       {},
       {{"NIMBREL_BEARER_TOKEN_FILE", files.file("token.json")}},
       {},
       true},
      {"settings", {}, {}, R"({"oauth": {"pat_token": ")" + kCanary + "\"}}", true},
      {"JSON file without a known key",
       {"--bearer-token-file", files.file("other-key.json")},
       {},
       {},
       false},
      {"truncated JSON file", {"--bearer-token-file", files.file("truncated.json")}, {}, {}, false},
      {"truncated settings", {}, {}, R"({"oauth": {"pat_token": ")" + kCanary + "\"", false},
  };
  // The port was free when asked for, so the connection is expected to be refused and the error to
  // mention the URL.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(freePort()) + "/rpc";
  // The order counts at both ends: the first entry is the one checked against `works` below, and
  // logout has to follow the commands that need a stored token.
  const std::vector<std::vector<std::string>> commands = {
      {"tool", "echo", "--input", R"({"text": "hi"})"},
      {"tool", "fail", "--input", "{}"},
      {"tool", "no_such_tool", "--input", "{}"},
      {"tool", "echo", "--dry-run", "--input", "{}"},
      {"tool", "echo", "--help"},
      {"tool", "--help"},
      {"--help"},
      {"tool", "echo", "--input", "{"},
      {"tool", "echo", "--input", "{}", "--jsonrpc-url", refusing},
      {"tool", "echo", "--input", "{}", "--jsonrpc-url", stranger.gatewayURL()},
      {"tool", "echo", "--input", "{}", "--gateway-env", "nowhere"},
      {"trade"},
      {"auth", "status"},
      {"auth", "logout"},  // last: it removes a stored token
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    // A new HOME for each source keeps the settings file of one row from supplying a token to the
    // next.
    TempDir home;
    if (source.settings) {
      fs::create_directories(fs::path(home.file(kSettings)).parent_path());
      writeText(home.file(kSettings), *source.settings);
    }
    for (const auto& command : commands) {
      std::vector<std::string> args = command;
      // The source's flags follow the command's own, even for help screens and the unknown group,
      // so those paths see the token as well.
      args.insert(args.end(), source.args.begin(), source.args.end());
      auto r = run(home.path(), args, source.env);
      EXPECT_FALSE(r.timedOut);
      // The label is built from the command without the source's flags; the source is already
      // named by the trace.
      std::string shown;
      for (const auto& arg : command) shown += arg + " ";
      expectHidden({{"bearer token", kCanary}},
                   {{shown + "stdout", r.out}, {shown + "stderr", r.err}});
      // The token did reach the gateway when its source is usable.
      if (command == commands.front()) {
        // Checked for the first command alone, since many of the others fail for reasons that have
        // nothing to do with the token.
        EXPECT_EQ(r.status, source.works ? 0 : 1) << r.err;
      }
    }
  }
}

// Runs a login to success and to two kinds of failure with a bearer token also present in the flag
// and the environment, then lets the stored PAT serve further commands.
TEST_F(SecretsSweepTest, InteractiveLoginShowsNoSecretOnAnyPath) {
  struct {
    const char* name;
    callbackKind callback;
    bool reportFails;  // the event report goes to a closed port, with the debug line on
  } cases[] = {
      {"success", callbackKind::genuine, false},
      {"success, failed report with debug line", callbackKind::genuine, true},
      {"wrong state", callbackKind::wrongState, false},
      {"failed exchange", callbackKind::spentCode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    installRecordingOpener(home);
    RunOptions o;
    o.args = {"auth", "login",  "--callback-addr", "127.0.0.1:0", "--timeout",
              "20",   "--open", "--bearer-token",  kCanary};
    o.env = sandboxEnv(home.path(), sandbox);
    // HOME/bin goes first so that the recording opener is found before any real xdg-open.
    o.env["PATH"] = home.file("bin") + ":" + o.env["PATH"];
    o.env["NIMBREL_BEARER_TOKEN"] = kCanary;
    if (c.reportFails) {
      // The login itself must still succeed in this case: the status expected below depends on the
      // callback and not on the report.
      o.env["NIMBREL_JSONRPC_URL"] = "http://127.0.0.1:" + std::to_string(freePort()) + "/rpc";
      o.env["NIMBREL_AUTH_EVENT_DEBUG"] = "1";
    }
    StartedProcess login(cliPath(), o);
    const std::string portal = waitForPortalURL(login);
    ASSERT_FALSE(portal.empty()) << login.err();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(home.file("opened")); }));

    std::string code;
    const std::string page = answerLogin(c.callback, portal, sandbox, code);
    auto r = login.finish(30s);
    const bool succeeded = c.callback == callbackKind::genuine;
    EXPECT_EQ(r.status, succeeded ? 0 : 1) << r.err;
    if (c.reportFails) {
      // Shows that the debug line really was printed; without it the search for secrets would
      // prove nothing about that path.
      EXPECT_NE(r.err.find("Nimbrel login event report failed: "), std::string::npos) << r.err;
    }

    std::vector<secret> secrets{{"bearer token", kCanary}};
    if (c.callback != callbackKind::wrongState)
      secrets.push_back({"code verifier", lastExchange(sandbox, "code_verifier")});
    // After success the portal's record is the source of the code; otherwise answerLogin handed it
    // over, because with a wrong state there may be no exchange to read it from.
    secrets.push_back({"delivery code", succeeded ? lastExchange(sandbox, "delivery_code") : code});
    places where{{"stdout", r.out},
                 {"stderr", r.err},
                 {"callback page", page},
                 {"opener's arguments", readText(home.file("opened"))}};
    if (succeeded) {
      secrets.push_back({"PAT", storedPAT(home.file(kSettings))});
      EXPECT_EQ(fileMode(home.file(kSettings)), "0600");
    }
    // This must come before the later commands: their last one is a logout, which removes the PAT
    // that is expected in the settings file here.
    expectOnlyPATOnDisk(home.path(), secrets);
    if (succeeded) {
      // The stored PAT then serves later commands, which must not show it either.
      for (std::vector<std::string> args :
           {std::vector<std::string>{"tool", "echo", "--input", "{}"},
            {"tool", "echo", "--help"},
            {"auth", "status"},
            {"auth", "logout"}}) {
        // No token flag or variable is added here, unlike for the login above, so these commands
        // depend on the stored PAT.
        auto later = run(home.path(), args);
        EXPECT_EQ(later.status, 0) << later.err;
        where.push_back({args[1] + " stdout", later.out});
        where.push_back({args[1] + " stderr", later.err});
      }
    } else {
      EXPECT_FALSE(fs::exists(home.file(kSettings)));
    }
    expectHidden(secrets, where);
  }
}

TEST_F(SecretsSweepTest, DetachedLoginKeepsSecretsInTheirFilesOnly) {
  struct {
    const char* name;
    callbackKind kind;
  } cases[] = {{"success", callbackKind::genuine},
               {"wrong state", callbackKind::wrongState},
               {"failed exchange", callbackKind::spentCode}};
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    TempDir home;
    RunOptions o;
    o.args = {"auth",
              "login",
              "--detach",
              "--callback-addr",
              "127.0.0.1:" + std::to_string(freePort()),
              "--timeout",
              "20",
              "--bearer-token",
              kCanary};
    o.env = sandboxEnv(home.path(), sandbox);
    o.env["NIMBREL_BEARER_TOKEN"] = kCanary;
    o.env["NIMBREL_AUTH_EVENT_DEBUG"] = "1";
    o.deadline = 20s;
    auto launch = launchDetached(o);
    // Stops before the helper object is built around a PID of 0.
    ASSERT_NE(launch.helperPID, 0);
    const RunResult& launched = launch.launcher;
    adoptedHelper helper(launch.helperPID);
    const std::string portal = launch.authorizationURL;
    const std::string logPath = launch.logPath;
    const std::string sessionPath = sessionPathOf(logPath);

    // While the helper waits, the verifier is in the session file and nowhere else.
    auto session = base::parseJSON(readText(sessionPath));
    ASSERT_TRUE(session && session->findString("code_verifier"));
    // Taken now because the session file is gone once the helper exits. It also supplies the
    // verifier for the wrong-state case, where the portal may never receive one.
    const std::string verifier = *session->findString("code_verifier");
    EXPECT_EQ(fileMode(sessionPath), "0600");
    EXPECT_EQ(filesHolding(home.path(), verifier),
              std::vector<std::string>{fs::relative(sessionPath, home.path())});
    const std::string helperArgs = commandLineOf(helper.pid());
    // Confirms that the text belongs to the helper. An empty command line would pass the search
    // for secrets without testing anything.
    EXPECT_NE(helperArgs.find("callback-helper"), std::string::npos) << helperArgs;

    std::string code;
    const std::string page = answerLogin(kind, portal, sandbox, code);
    const bool succeeded = kind == callbackKind::genuine;
    EXPECT_EQ(helper.waitExit(30s), std::optional<int>(succeeded ? 0 : 1));
    EXPECT_FALSE(fs::exists(sessionPath));

    // Read after the helper has exited, so the log is complete.
    const std::string log = readText(logPath);
    std::vector<secret> secrets{
        {"bearer token", kCanary},
        {"code verifier", verifier},
        {"delivery code", succeeded ? lastExchange(sandbox, "delivery_code") : code}};
    if (succeeded) {
      secrets.push_back({"PAT", storedPAT(home.file(kSettings))});
      EXPECT_EQ(fileMode(home.file(kSettings)), "0600");
      EXPECT_NE(log.find("saved PAT to"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("\"success\": false"), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(home.file(kSettings)));
    }
    // The log and ready files are among the files searched here.
    expectOnlyPATOnDisk(home.path(), secrets);
    expectHidden(secrets, {{"launcher stdout", launched.out},
                           {"launcher stderr", launched.err},
                           {"helper command line", helperArgs},
                           {"callback page", page}});
  }
}

const std::string kCredentials = ".quib-agent/parley-media/mcp_credentials.json";

// A member of the form the authorization server last received on `path`; "" when none did.
std::string lastFormValue(const Sandbox& sandbox, const std::string& path,
                          const std::string& member) {
  // A form body has the shape of a query string, so a leading "?" lets queryParam read it:
  // "?grant_type=refresh_token" yields "refresh_token" for grant_type.
  auto requests = base::parseJSON(sandbox.get("/_sandbox/requests"));
  std::string value;
  for (const auto& r : requests->asArray()) {
    if (*r.findString("path") != path) continue;
    std::string found = queryParam("?" + *r.findString("body"), member);
    // A request without the member does not blank the value, so a verifier sent with the first
    // exchange is still found after a renewal, whose form has none.
    if (!found.empty()) value = found;
  }
  return value;
}

// Follows the tokens through their whole life, once interactively and once detached: sign-in,
// renewal, logout. At each stage on disk they may be in the credentials file and nowhere else, and
// all output collected on the way is searched at the end.
TEST_F(SecretsSweepTest, MCPSignInKeepsSecretsInTheCredentialsFile) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "interactive");
    // Tokens due at once, so the tool call below renews them; a client secret the program
    // did not ask for.
    Sandbox mcp(
        {"--mcp", "--oauth", "--auto-approve", "--issue-client-secrets", "--token-lifetime", "30"});
    const std::string url = mcp.mcpURL();
    TempDir home;
    installRecordingOpener(home);
    RunOptions o;
    o.args = {"auth", "login",  "--protocol", "mcp", "--jsonrpc-url",
              url,    "--open", "--timeout",  "20"};
    o.args.push_back("--callback-addr");
    o.args.push_back(detached ? "127.0.0.1:" + std::to_string(freePort()) : "127.0.0.1:0");
    if (detached) o.args.push_back("--detach");
    o.env = cleanEnv(home.path());
    o.env["PATH"] = home.file("bin") + ":" + o.env["PATH"];
    o.deadline = 30s;

    places where;
    std::string verifier;
    if (detached) {
      auto launch = launchDetached(o);
      ASSERT_NE(launch.helperPID, 0);
      const RunResult& launched = launch.launcher;
      adoptedHelper helper(launch.helperPID);
      const std::string logPath = launch.logPath;
      const std::string sessionPath = sessionPathOf(logPath);
      auto session = base::parseJSON(readText(sessionPath));
      ASSERT_TRUE(session && session->findString("code_verifier"));
      verifier = *session->findString("code_verifier");
      // While the helper waits, the verifier is in its session file and nowhere else.
      EXPECT_EQ(filesHolding(home.path(), verifier),
                std::vector<std::string>{fs::relative(sessionPath, home.path())});
      // Captured before the browser is sent off, since that visit lets the helper finish and exit.
      const std::string helperArgs = commandLineOf(helper.pid());
      auto page = browse(launch.authorizationURL);
      EXPECT_EQ(helper.waitExit(30s), std::optional<int>(0));
      where = {{"launcher stdout", launched.out},
               {"launcher stderr", launched.err},
               {"helper command line", helperArgs},
               {"callback page", page ? page->body : ""},
               {"helper log", readText(logPath)}};
    } else {
      auto shown = signInAndShow(o);
      ASSERT_TRUE(shown);
      // An interactive login is not seen to leave a session file here, so the verifier is taken
      // from what the token endpoint received.
      verifier = lastFormValue(mcp, "/as/token", "code_verifier");
      where = std::move(*shown);
    }
    ASSERT_TRUE(waitUntil([&] { return fs::exists(home.file("opened")); }));
    where.push_back({"opener's arguments", readText(home.file("opened"))});
    // For the detached run this ties the verifier read from the session file to the one actually
    // exchanged.
    EXPECT_EQ(verifier, lastFormValue(mcp, "/as/token", "code_verifier"));

    // Reads the file again on each call, so the same lambda gives the first tokens now and the
    // renewed ones later. Entries are keyed by server URL. Anything missing gives "", which
    // expectHidden then rejects as not captured.
    auto stored = [&](const char* member) {
      auto doc = base::parseJSON(readText(home.file(kCredentials)));
      const base::JSONValue* servers = doc ? doc->find("servers") : nullptr;
      const base::JSONValue* entry = servers ? servers->find(url) : nullptr;
      const std::string* value = entry ? entry->findString(member) : nullptr;
      return value ? *value : "";
    };
    EXPECT_EQ(fileMode(home.file(kCredentials)), "0600");
    // The order is relied on below: index 0 is the access token, 1 the refresh token and 2 the
    // client secret.
    std::vector<secret> first{{"access token", stored("access_token")},
                              {"refresh token", stored("refresh_token")},
                              {"client secret", stored("client_secret")}};
    for (const auto& s : first)
      EXPECT_EQ(filesHolding(home.path(), s.value), std::vector<std::string>{kCredentials})
          << s.name;
    EXPECT_EQ(filesHolding(home.path(), verifier), std::vector<std::string>{}) << "verifier";

    // Later commands renew the due tokens and report on the sign-in.
    struct {
      const char* name;
      std::vector<std::string> args;
    } later[] = {
        {"tool call", {"tool", "echo", "--input", "{}", "--jsonrpc-url", url}},
        {"tool list", {"tool", "--jsonrpc-url", url}},
        {"status", {"auth", "status", "--jsonrpc-url", url}},
        {"listing", {"auth", "status"}},
    };
    for (auto& [name, args] : later) {
      // The copy keeps HOME, PATH and the deadline of the sign-in and replaces just the arguments.
      RunOptions run = o;
      run.args = args;
      run.args.insert(run.args.end(), {"--protocol", "mcp"});
      auto r = runCLI(run);
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      where.push_back({std::string(name) + " stdout", r.out});
      where.push_back({std::string(name) + " stderr", r.err});
    }
    std::vector<secret> renewed{{"renewed access token", stored("access_token")},
                                {"renewed refresh token", stored("refresh_token")}};
    for (const auto& s : renewed) {
      // Each new token is compared with both old ones, so the refresh token must have been
      // replaced too. Otherwise the next check would look for values that are still in use.
      EXPECT_NE(s.value, first[0].value);
      EXPECT_NE(s.value, first[1].value);
      EXPECT_EQ(filesHolding(home.path(), s.value), std::vector<std::string>{kCredentials})
          << s.name;
    }
    // Stops before index 2: the client secret is not replaced by a renewal and may stay in the
    // file.
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(filesHolding(home.path(), first[i].value), std::vector<std::string>{})
          << first[i].name;
    // Logging out comes after the disk checks, which need the stored tokens still in place.
    RunOptions logout = o;
    logout.args = {"auth", "logout", "--protocol", "mcp", "--jsonrpc-url", url};
    auto out = runCLI(logout);
    EXPECT_EQ(out.status, 0) << out.err;
    where.push_back({"logout stdout", out.out});
    where.push_back({"logout stderr", out.err});

    // Both generations of tokens are searched for in all the output, including that of the logout.
    std::vector<secret> all = first;
    all.insert(all.end(), renewed.begin(), renewed.end());
    all.push_back({"code verifier", verifier});
    expectHidden(all, where);
  }
}

// A pre-registered client's secret, from its file or the variable, interactive and detached:
// it reaches the token endpoint and the credentials file (and, while a detached helper waits,
// that helper's 0600 session file), and nothing else: no output, log, page, command line, or
// environment of a program this one starts.
TEST_F(SecretsSweepTest, PreRegisteredClientSecretReachesOnlyTheTokenEndpoint) {
  const std::string clientSecret = "cs_canary_4f7e1a9b2c";
  struct {
    const char* name;
    bool detached;
    bool fromFile;
  } rows[] = {
      {"interactive, secret file", false, true},
      {"interactive, variable", false, false},
      {"detached, secret file", true, true},
      {"detached, variable", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox mcp({"--mcp", "--oauth", "--auto-approve", "--static-client", "pre:" + clientSecret,
                 "--no-registration", "--token-lifetime", "30"});
    const std::string url = mcp.mcpURL();
    TempDir home;
    fs::create_directories(home.file("bin"));
    // The environment is written first and the arguments last, so once "opened" exists,
    // "opener-env" is already complete. The test waits for "opened" alone and depends on this
    // order.
    writeText(home.file("bin/xdg-open"),
              "#!/bin/sh\nenv > \"$HOME/opener-env\"\nprintf '%s\\n' \"$@\" > \"$HOME/opened\"\n");
    fs::permissions(home.file("bin/xdg-open"), fs::perms::owner_all);
    if (row.fromFile) writeText(home.file("secret"), clientSecret + "\n");
    RunOptions o;
    o.args = {"auth",
              "login",
              "--protocol",
              "mcp",
              "--jsonrpc-url",
              url,
              "--client-id",
              "pre",
              "--open",
              "--timeout",
              "20",
              "--callback-addr",
              row.detached ? "127.0.0.1:" + std::to_string(freePort()) : "127.0.0.1:0"};
    if (row.fromFile) o.args.insert(o.args.end(), {"--client-secret-file", home.file("secret")});
    if (row.detached) o.args.push_back("--detach");
    o.env = cleanEnv(home.path());
    o.env["PATH"] = home.file("bin") + ":" + o.env["PATH"];
    // Here the program's own environment holds the secret, which makes the checks of the helper's
    // and the opener's environments meaningful: neither may inherit it.
    if (!row.fromFile) o.env["NIMBREL_MCP_CLIENT_SECRET"] = clientSecret;
    o.deadline = 30s;

    places where;
    // The files allowed to hold the secret after the sign-in. With a secret file, the user's own
    // copy in HOME counts as well.
    std::vector<std::string> onDisk = {kCredentials};
    if (row.fromFile) onDisk.insert(onDisk.begin(), "secret");
    if (row.detached) {
      auto launch = launchDetached(o);
      ASSERT_NE(launch.helperPID, 0);
      const RunResult& launched = launch.launcher;
      adoptedHelper helper(launch.helperPID);
      const std::string logPath = launch.logPath;
      where = {
          {"launcher stdout", launched.out},
          {"launcher stderr", launched.err},
          {"helper command line", commandLineOf(helper.pid())},
          {"helper environment", readText("/proc/" + std::to_string(helper.pid()) + "/environ")}};
      auto page = browse(launch.authorizationURL);
      EXPECT_EQ(helper.waitExit(30s), std::optional<int>(0));
      where.push_back({"callback page", page ? page->body : ""});
      where.push_back({"helper log", readText(logPath)});
      // The session file may hold the secret while the helper waits, so it has to be gone before
      // the disk search below.
      EXPECT_FALSE(fs::exists(sessionPathOf(logPath)));
    } else {
      auto shown = signInAndShow(o);
      ASSERT_TRUE(shown);
      where = std::move(*shown);
    }
    ASSERT_TRUE(waitUntil([&] { return fs::exists(home.file("opened")); }));
    where.push_back({"opener's arguments", readText(home.file("opened"))});
    where.push_back({"opener's environment", readText(home.file("opener-env"))});
    // "secret" was put in front, but "." sorts before "s", so the list must be sorted to match the
    // order filesHolding returns.
    std::sort(onDisk.begin(), onDisk.end());
    EXPECT_EQ(filesHolding(home.path(), clientSecret), onDisk);

    // The renewal and the status that follow use and report the secret without showing it.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"tool", "echo", "--input", "{}", "--jsonrpc-url", url},
          std::vector<std::string>{"auth", "status", "--jsonrpc-url", url}}) {
      // The new arguments no longer name the secret file, so those rows depend on the stored
      // secret; the variable rows keep their variable through the copied environment.
      RunOptions later = o;
      later.args = args;
      later.args.insert(later.args.end(), {"--protocol", "mcp"});
      auto r = runCLI(later);
      EXPECT_EQ(r.status, 0) << r.err;
      where.push_back({args.front() + " stdout", r.out});
      where.push_back({args.front() + " stderr", r.err});
      if (args.front() == "auth") {
        auto doc = base::parseJSON(r.out);
        ASSERT_TRUE(doc);
        EXPECT_TRUE(doc->find("data")->find("client_secret_stored")->asBool());
      }
    }
    // Proves that the tool call renewed its token, so the secret was used again after the sign-in
    // and the output searched next covers that use.
    EXPECT_EQ(lastFormValue(mcp, "/as/token", "grant_type"), "refresh_token");
    expectHidden({{"client secret", clientSecret}}, where);
  }
}

}  // namespace
}  // namespace nimbrel::e2e
