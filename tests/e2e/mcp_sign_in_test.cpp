// Signing in to a protected MCP server through the built binary, against the sandbox's
// authorization server: the login and its refusals, renewal of the stored token, where that
// token may go, status and logout, and the detached login.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "httplib.h"
#include "login_support.h"
#include "sign_in_support.h"
#include "support/http_server.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// With kOAuth the authorization page waits for an answer, so it goes with browser::approve and
// browser::deny. With kOAuthAutoApprove the server redirects at once, which suits
// browser::redirected and browser::wrongState.
const std::vector<std::string> kOAuth = {"--mcp", "--oauth"};
const std::vector<std::string> kOAuthAutoApprove = {"--mcp", "--oauth", "--auto-approve"};

// Sessions begun: each opens with the 2026-07-28 probe, which a refused token already fails.
long sessionCount(const Sandbox& sandbox) {
  long n = 0;
  for (const auto& r : received(sandbox, "/mcp")) {
    // A body that does not parse as JSON is passed over, and so are the other methods of a
    // session, so a session counts once however many requests follow its probe.
    auto body = parseDocument(textOf(&r, "body"));
    if (body && textOf(&*body, "method") == "server/discover") ++n;
  }
  return n;
}

class MCPSignInTest : public signInFixture {
 protected:
  // A detached helper outlives the command that launched it. As subreaper this process becomes its
  // parent, which lets the detached test wait for its exit status.
  static void SetUpTestSuite() { becomeSubreaper(); }
  // Runs after a test that stopped at a failed ASSERT as well, so a helper still waiting for its
  // callback is not left behind.
  void TearDown() override { killAdoptedHelpers(); }

  // An interactive sign-in, the browser doing as `how` says; `page` gets the callback's page.
  RunResult signIn(const std::string& url, browser how, std::string* page = nullptr) const {
    StartedProcess login(cliPath(), options(loginArgs(url)));
    const std::string authorizationURL = waitForSignInURL(login);
    EXPECT_FALSE(authorizationURL.empty()) << login.err();
    // Without a URL there is nothing to visit, but the login is still waited for below, so its
    // status and output reach the caller.
    if (!authorizationURL.empty()) {
      auto res = visit(authorizationURL, how);
      EXPECT_TRUE(res);
      // Left untouched when the visit brought no response, so the caller's string stays empty.
      if (res && page != nullptr) *page = res->body;
    }
    return login.finish(30s);
  }
};

// Follows one sign-in from the browser to the stored entry, the printed result and the calls that
// use the token, for a server that redirects at once and for one with an approval page.
TEST_F(MCPSignInTest, SignInThenAToolCallUsesTheStoredToken) {
  struct {
    const char* name;
    std::vector<std::string> sandboxArgs;
    browser how;
  } cases[] = {
      {"redirected at once", kOAuthAutoApprove, browser::redirected},
      {"approved on the page", kOAuth, browser::approve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshHome();
    Sandbox sandbox(c.sandboxArgs);
    const std::string url = sandbox.mcpURL();
    std::string page;
    RunResult login = signIn(url, c.how, &page);
    ASSERT_EQ(login.status, 0) << login.err;

    auto entry = stored(url);
    ASSERT_TRUE(entry) << readText(credentialsPath());
    // Both tokens are kept for the end of the test, which searches what the commands and the
    // callback page showed for them.
    const std::string access = textOf(&*entry, "access_token");
    const std::string refresh = textOf(&*entry, "refresh_token");
    ASSERT_FALSE(access.empty());
    ASSERT_FALSE(refresh.empty());
    EXPECT_EQ(fileMode(credentialsPath()), "0600");
    EXPECT_EQ(textOf(&*entry, "resource"), url);
    EXPECT_EQ(textOf(&*entry, "token_endpoint"), originOf(url) + "/as/token");
    EXPECT_FALSE(textOf(&*entry, "client_id").empty());

    auto doc = parseDocument(login.out);
    ASSERT_TRUE(doc) << login.out;
    const base::JSONValue* data = doc->find("data");
    // The whole key list is compared, so a field added to the login's output has to be added here
    // too. No key for a token is among them.
    EXPECT_EQ(keysOf(data),
              (std::vector<std::string>{"authorization_server", "client_registration",
                                        "client_secret_stored", "credentials_path", "expires_at",
                                        "logged_in", "renewable", "scopes", "server_url"}));
    EXPECT_EQ(textOf(data, "client_registration"), "dynamic");
    EXPECT_FALSE(data->find("client_secret_stored")->asBool());
    EXPECT_EQ(textOf(data, "server_url"), url);
    EXPECT_EQ(textOf(data, "authorization_server"), originOf(url) + "/as");
    EXPECT_EQ(textOf(data, "credentials_path"), credentialsPath());
    EXPECT_FALSE(textOf(data, "expires_at").empty());
    EXPECT_EQ(texts(data->find("scopes")), std::vector<std::string>{"tools"});
    EXPECT_TRUE(data->find("logged_in")->asBool());
    EXPECT_TRUE(data->find("renewable")->asBool());

    // The sign-in's probe went without a token; the call's requests all carry one.
    auto requests = received(sandbox, "/mcp");
    // The loop below starts at index 1 on the strength of this: exactly one request, the probe,
    // came before the tool call.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].find("has_authorization")->asBool());
    RunResult call = run(toolCall(url));
    ASSERT_EQ(call.status, 0) << call.err;
    auto result = parseDocument(call.out);
    ASSERT_TRUE(result) << call.out;
    EXPECT_EQ(textOf(result->find("meta"), "token_source"), "credentials");
    EXPECT_EQ(textOf(result->find("data"), "message"), "hi");
    requests = received(sandbox, "/mcp");
    // Makes sure the loop has something to check; with the probe alone it would pass without
    // looking at a request.
    ASSERT_GT(requests.size(), 1u);
    for (std::size_t i = 1; i < requests.size(); ++i)
      EXPECT_TRUE(requests[i].find("has_authorization")->asBool());

    // Without --protocol, the stored sign-in marks the server as an MCP one from the start.
    std::vector<std::string> automatic = toolCall(url);
    // Drops elements 4 and 5, which have to be --protocol and its value. A change in the order of
    // toolCall's arguments would make this remove something else.
    automatic.erase(automatic.begin() + 4, automatic.begin() + 6);
    // The number of requests so far is also the index of the first one the next command sends.
    const std::size_t before = received(sandbox, "/mcp").size();
    RunResult autoCall = run(automatic);
    ASSERT_EQ(autoCall.status, 0) << autoCall.err;
    auto autoResult = parseDocument(autoCall.out);
    ASSERT_TRUE(autoResult) << autoCall.out;
    EXPECT_EQ(textOf(autoResult->find("meta"), "protocol"), "mcp");
    EXPECT_EQ(textOf(autoResult->find("meta"), "token_source"), "credentials");
    requests = received(sandbox, "/mcp");
    ASSERT_GT(requests.size(), before);
    // The very first request is already the MCP probe, so no other protocol was tried on this
    // endpoint before it.
    EXPECT_NE(textOf(&requests[before], "body").find("\"server/discover\""), std::string::npos);

    // Neither token may show up on the callback page or in the output of the login and the tool
    // call.
    for (const std::string& secret : {access, refresh}) {
      for (const std::string& shown : {login.out, login.err, page, call.out, call.err})
        EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
  }
}

// Covers a refusal by the user and an answer whose state does not match. In both cases the login
// fails, prints no result, and leaves no credentials.
TEST_F(MCPSignInTest, RefusedCallbackStoresNothing) {
  struct {
    const char* name;
    std::vector<std::string> sandboxArgs;
    browser how;
    const char* error;
  } cases[] = {
      {"denied", kOAuth, browser::deny, "access_denied"},
      {"wrong state", kOAuthAutoApprove, browser::wrongState, "state mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshHome();
    Sandbox sandbox(c.sandboxArgs);
    const std::string url = sandbox.mcpURL();
    RunResult login = signIn(url, c.how);
    const std::string error = failure(login);
    EXPECT_TRUE(error.starts_with("sign in to " + url + ": ")) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(login.out, "");
    EXPECT_FALSE(fs::exists(credentialsPath()));
    EXPECT_EQ(grantCount(sandbox, "authorization_code"), 0);  // the code was never traded
  }
}

// The rows combine two reasons for renewing, a token that is due and one the server refuses, with
// a renewal that works or fails.
TEST_F(MCPSignInTest, StoredTokenIsRenewedWhenDueOrRefused) {
  struct {
    const char* name;
    int lifetime;   // seconds; under a minute the token is due at once
    bool forget;    // the server forgets its access tokens: refused while not due
    bool revoke;    // the server revokes its refresh tokens: renewal fails
    // A due token is renewed before the session opens: 1 session, or 0 if renewal fails. A refused
    // token has already cost one session, so a working renewal makes it 2 and a failed one leaves
    // 1.
    long sessions;  // begun by the tool call
  } cases[] = {
      {"due", 30, false, false, 1},
      {"refused as invalid", 3600, true, false, 2},
      {"due, renewal refused", 30, false, true, 0},
      {"refused, renewal refused", 3600, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshHome();
    Sandbox sandbox(
        {"--mcp", "--oauth", "--auto-approve", "--token-lifetime", std::to_string(c.lifetime)});
    const std::string url = sandbox.mcpURL();
    ASSERT_EQ(signIn(url, browser::redirected).status, 0);
    auto before = stored(url);
    ASSERT_TRUE(before);
    // Done after the sign-in, so the stored entry still looks good for an hour while the server no
    // longer accepts its token.
    if (c.forget) {
      EXPECT_EQ(sandbox.post("/_sandbox/oauth/forget-access-tokens"), 204);
    }
    if (c.revoke) {
      EXPECT_EQ(sandbox.post("/_sandbox/oauth/revoke-refresh-tokens"), 204);
    }

    // Taken after the sign-in, whose own probe would otherwise be counted with the tool call's
    // sessions.
    const long earlier = sessionCount(sandbox);
    RunResult call = run(toolCall(url));
    EXPECT_EQ(sessionCount(sandbox) - earlier, c.sessions);
    // Expected in every row: a renewal that is refused counts as well and is not tried again.
    EXPECT_EQ(grantCount(sandbox, "refresh_token"), 1);
    auto after = stored(url);
    ASSERT_TRUE(after);
    for (const char* token : {"access_token", "refresh_token"}) {
      const std::string old = textOf(&*before, token);
      EXPECT_EQ(call.out.find(old), std::string::npos);
      EXPECT_EQ(call.err.find(old), std::string::npos);
      // Renewed tokens are saved; a failed renewal loses nothing.
      EXPECT_EQ(textOf(&*after, token) == old, c.revoke) << token;
    }
    if (c.revoke) {
      const std::string error = failure(call);
      EXPECT_NE(error.find("could not be renewed"), std::string::npos) << error;
      EXPECT_TRUE(
          error.ends_with("; sign in again with `nimbrel-cli auth login --protocol mcp "
                          "--jsonrpc-url " +
                          url + "`"))
          << error;
      continue;
    }
    ASSERT_EQ(call.status, 0) << call.err;
    auto result = parseDocument(call.out);
    ASSERT_TRUE(result);
    EXPECT_EQ(textOf(result->find("meta"), "token_source"), "credentials");
    EXPECT_EQ(textOf(result->find("data"), "message"), "hi");
    // Left out for the 30-second rows, where the renewed token is due again at once and the next
    // call would rightly renew it.
    if (c.lifetime > 60) {
      // The renewed token serves the next call as it is.
      EXPECT_EQ(run(toolCall(url)).status, 0);
      EXPECT_EQ(grantCount(sandbox, "refresh_token"), 1);
    }
  }
}

// Both sandboxes run on this machine and differ by port, so this shows that a stored token is tied
// to its server's URL and not to the host alone.
TEST_F(MCPSignInTest, StoredTokenGoesToNoOtherServer) {
  Sandbox signedIn(kOAuthAutoApprove);
  // Nobody signs in to this one, so it needs no automatic approval.
  Sandbox other(kOAuth);
  ASSERT_EQ(signIn(signedIn.mcpURL(), browser::redirected).status, 0);
  RunResult call = run(toolCall(other.mcpURL()));
  const std::string error = failure(call);
  EXPECT_TRUE(
      error.ends_with("; sign in with `nimbrel-cli auth login --protocol mcp "
                      "--jsonrpc-url " +
                      other.mcpURL() + "`"))
      << error;
  auto requests = received(other, "/mcp");
  // An empty list would let the loop pass without proving that the second server was contacted at
  // all.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_FALSE(r.find("has_authorization")->asBool());
  EXPECT_EQ(received(signedIn, "/mcp").size(), 1u);  // the sign-in's probe only
}

// An HTTP server on 127.0.0.1 that records the Authorization each request carried and
// answers the MCP endpoint with a redirect.
class redirectingServer {
 public:
  redirectingServer() {
    server_->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      // Called before the lock is taken, because record() locks the same mutex and a std::mutex
      // must not be locked twice by one thread.
      record(req);
      std::lock_guard lock(mutex_);
      // 307 makes a client repeat the POST with its body. A status that turned it into a GET would
      // miss /elsewhere, which is registered for POST.
      res.status = 307;
      res.set_header("Location", target_);
    });
    server_->Post("/elsewhere", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The refusal ends the call once its headers are recorded, so no real MCP server has to
      // stand behind the redirect.
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer realm=\"elsewhere\"");
    });
    server_.start();
  }
  int port() const { return server_.port(); }
  // Sets the target and empties the record under one lock, so each case starts with a clean list.
  void redirectTo(const std::string& target) {
    std::lock_guard lock(mutex_);
    target_ = target;
    seen_.clear();
  }
  // "host/path: Authorization" per request.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    // A missing header reads as an empty string, so a request without a token is recorded with
    // nothing after ": ", for example "localhost:4000/elsewhere: ".
    seen_.push_back(req.get_header_value("Host") + req.path + ": " +
                    req.get_header_value("Authorization"));
  }
  // Guards target_ and seen_, which the test and the server's threads share.
  std::mutex mutex_;
  std::string target_;
  std::vector<std::string> seen_;
  support::HTTPServer server_;  // last: stopped before what its handlers use goes
};

TEST_F(MCPSignInTest, StoredTokenIsNotSentThroughARedirectToAnotherOrigin) {
  const std::string planted = "at-planted-5d0e9c1f";
  redirectingServer first;
  redirectingServer second;
  const std::string a = "localhost:" + std::to_string(first.port());
  const std::string b = "localhost:" + std::to_string(second.port());
  const std::string url = "http://" + a + "/mcp";
  // No sign-in has run in this home, so the directory for the hand-written file has to be made
  // first.
  fs::create_directories(fs::path(credentialsPath()).parent_path());
  // The entry holds an access token but no refresh token, so the refusal at /elsewhere cannot lead
  // to a renewal.
  writeText(credentialsPath(), R"({"servers": {")" + url + R"(": {"access_token": ")" + planted +
                                   R"(", "resource": ")" + url + R"(", "scopes": []}}})");
  // The same mode, 0600, that a real sign-in leaves on the file.
  fs::permissions(credentialsPath(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string sent = a + "/mcp: Bearer " + planted;
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  // This name leads to the first server too, so the request is expected in its record, under the
  // longer host name and without the token.
  const std::string subdomain = "sub." + a;
  struct {
    const char* name;
    std::string target;
    // Exact and in order: the first request carries the token to the server it belongs to, and the
    // second carries it on only if scheme, host and port are all the same.
    std::vector<std::string> firstSaw;
    std::vector<std::string> secondSaw;
  } cases[] = {
      {"same origin",
       "http://" + a + "/elsewhere",
       {sent, a + "/elsewhere: Bearer " + planted},
       {}},
      {"another port", "http://" + b + "/elsewhere", {sent}, {b + "/elsewhere: "}},
      {"same machine by address",
       "http://" + address + "/elsewhere",
       {sent, address + "/elsewhere: "},
       {}},
      {"subdomain", "http://" + subdomain + "/elsewhere", {sent, subdomain + "/elsewhere: "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first.redirectTo(c.target);
    // The second server is not asked to redirect in these cases; the call just clears what it
    // recorded earlier.
    second.redirectTo("");
    RunResult call = run(toolCall(url));
    // The call fails in every case, even with the token passed on, so the status proves nothing
    // about it. The recorded headers below do.
    EXPECT_EQ(call.status, 1);
    EXPECT_EQ(first.seen(), c.firstSaw);
    EXPECT_EQ(second.seen(), c.secondSaw);
    EXPECT_EQ(call.err.find(planted), std::string::npos) << call.err;
  }
}

// Goes through status and logout with no sign-in, with two, and after one of them is removed.
TEST_F(MCPSignInTest, StatusAndLogout) {
  Sandbox one(kOAuthAutoApprove);
  Sandbox two(kOAuthAutoApprove);
  const std::string path = credentialsPath();
  // Runs a command that must succeed and returns its data. Output that does not parse is reported
  // as a failure and yields an empty value.
  auto data = [&](std::vector<std::string> args, const Env& extra = {}) {
    RunResult r = run(std::move(args), extra);
    EXPECT_EQ(r.status, 0) << r.err;
    auto doc = parseDocument(r.out);
    EXPECT_TRUE(doc && doc->find("success")->asBool()) << r.out;
    return doc ? *doc->find("data") : base::JSONValue();
  };
  auto status = [&](const std::string& url) {
    return data({"auth", "status", "--protocol", "mcp", "--jsonrpc-url", url});
  };
  auto logout = [&](const std::string& url) {
    return data({"auth", "logout", "--protocol", "mcp", "--jsonrpc-url", url});
  };
  const std::vector<std::string> listing = {"auth", "status", "--protocol", "mcp"};

  // Before a first sign-in the listing still succeeds, with an empty list and the path where
  // credentials would be kept.
  base::JSONValue none = data(listing);
  EXPECT_EQ(textOf(&none, "credentials_path"), path);
  EXPECT_TRUE(none.find("servers")->asArray().empty());

  ASSERT_EQ(signIn(one.mcpURL(), browser::redirected).status, 0);
  ASSERT_EQ(signIn(two.mcpURL(), browser::redirected).status, 0);

  // The entry is found under any spelling of the server's URL.
  std::string spelled = one.mcpURL();
  // Turns "http" into "HTTP". A URL's scheme is case-insensitive, so this names the same server,
  // and the status reports it in the stored spelling.
  spelled.replace(0, 4, "HTTP");
  for (const auto& url : {one.mcpURL(), spelled}) {
    SCOPED_TRACE(url);
    base::JSONValue signedIn = status(url);
    EXPECT_EQ(
        keysOf(&signedIn),
        (std::vector<std::string>{"authorization_server", "client_registration",
                                  "client_secret_stored", "credentials_path", "expired",
                                  "expires_at", "logged_in", "renewable", "scopes", "server_url"}));
    EXPECT_EQ(textOf(&signedIn, "server_url"), one.mcpURL());
    EXPECT_EQ(textOf(&signedIn, "authorization_server"), originOf(one.mcpURL()) + "/as");
    EXPECT_TRUE(signedIn.find("logged_in")->asBool());
    EXPECT_FALSE(signedIn.find("expired")->asBool());
    EXPECT_TRUE(signedIn.find("renewable")->asBool());
    EXPECT_EQ(texts(signedIn.find("scopes")), std::vector<std::string>{"tools"});
  }
  // The variable names a server just as --jsonrpc-url does, so the same arguments that otherwise
  // list all sign-ins now report on this one.
  base::JSONValue fromEnv =
      data({"auth", "status", "--protocol", "mcp"}, {{"NIMBREL_JSONRPC_URL", two.mcpURL()}});
  EXPECT_EQ(textOf(&fromEnv, "server_url"), two.mcpURL());
  EXPECT_TRUE(fromEnv.find("logged_in")->asBool());

  // Asking about a server without a sign-in is not an error. The answer has logged_in false and
  // leaves out the fields that describe a sign-in.
  base::JSONValue stranger = status("http://127.0.0.1:9/mcp");
  EXPECT_EQ(keysOf(&stranger),
            (std::vector<std::string>{"credentials_path", "logged_in", "server_url"}));
  EXPECT_FALSE(stranger.find("logged_in")->asBool());

  base::JSONValue both = data(listing);
  std::vector<std::string> urls = {one.mcpURL(), two.mcpURL()};
  // The listing comes ordered by URL, and the sandboxes' ports decide which is first. The order is
  // textual: port 10000 comes before port 9999.
  std::sort(urls.begin(), urls.end());
  std::vector<std::string> listed;
  for (const auto& server : both.find("servers")->asArray()) {
    // An entry of the listing has no credentials_path, which is given once for the whole list, and
    // no logged_in, since being listed already says so.
    EXPECT_EQ(keysOf(&server),
              (std::vector<std::string>{"authorization_server", "client_registration",
                                        "client_secret_stored", "expired", "expires_at",
                                        "renewable", "scopes", "server_url"}));
    listed.push_back(textOf(&server, "server_url"));
  }
  EXPECT_EQ(listed, urls);

  base::JSONValue removed = logout(one.mcpURL());
  EXPECT_EQ(keysOf(&removed),
            (std::vector<std::string>{"credentials_path", "logged_in", "removed", "server_url"}));
  EXPECT_TRUE(removed.find("removed")->asBool());
  EXPECT_FALSE(removed.find("logged_in")->asBool());
  // Logging out removes one server's entry and keeps the other's, and the file stays at mode 0600.
  EXPECT_FALSE(stored(one.mcpURL()));
  EXPECT_TRUE(stored(two.mcpURL()));
  EXPECT_EQ(fileMode(path), "0600");
  // A second logout succeeds as well, since data() requires status 0, and tells by removed being
  // false that there was nothing to remove.
  EXPECT_FALSE(logout(one.mcpURL()).find("removed")->asBool());
  EXPECT_FALSE(status(one.mcpURL()).find("logged_in")->asBool());
  EXPECT_TRUE(status(two.mcpURL()).find("logged_in")->asBool());
}

// The launcher prints the URL and returns, and a helper process stays to take the callback. The
// test plays the browser afterwards and follows the helper to its exit, once approved and once
// denied.
TEST_F(MCPSignInTest, DetachedHelperCompletesTheSignIn) {
  struct {
    const char* name;
    browser how;
    int helperExit;
  } cases[] = {{"approved", browser::approve, 0}, {"denied", browser::deny, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshHome();
    Sandbox sandbox(kOAuth);
    const std::string url = sandbox.mcpURL();
    RunResult launched =
        run({"auth", "login", "--protocol", "mcp", "--jsonrpc-url", url, "--detach",
             "--callback-addr", "127.0.0.1:" + std::to_string(freePort()), "--timeout", "20"});
    ASSERT_EQ(launched.status, 0) << launched.err;
    auto doc = parseDocument(launched.out);
    ASSERT_TRUE(doc) << launched.out;
    const base::JSONValue* data = doc->find("data");
    EXPECT_EQ(keysOf(data), (std::vector<std::string>{"authorization_url", "callback_url",
                                                      "credentials_path", "helper_pid", "log_path",
                                                      "server_url", "timeout_seconds"}));
    adoptedHelper helper(static_cast<pid_t>(data->find("helper_pid")->asNumber()));
    const std::string authorizationURL = textOf(data, "authorization_url");
    const std::string logPath = textOf(data, "log_path");
    // Swaps the last four characters of the log's path for ".json", so "x.log" gives "x.json". The
    // session file is expected beside the log under the same name.
    const std::string sessionPath = logPath.substr(0, logPath.size() - 4) + ".json";
    EXPECT_EQ(textOf(data, "server_url"), url);
    EXPECT_EQ(textOf(data, "credentials_path"), credentialsPath());
    EXPECT_EQ(queryParam(authorizationURL, "redirect_uri"), textOf(data, "callback_url"));

    // The launcher has returned; the helper waits with its session file.
    EXPECT_TRUE(helper.running());
    EXPECT_EQ(fileMode(sessionPath), "0600");
    auto session = parseDocument(readText(sessionPath));
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->find("mcp_sign_in"));
    EXPECT_EQ(textOf(&*session, "credentials_path"), credentialsPath());

    auto page = visit(authorizationURL, c.how);
    EXPECT_TRUE(page);
    // The wait is longer than the helper's own --timeout of 20 seconds. The session file is looked
    // for after the exit, as the helper may still be using it until then.
    EXPECT_EQ(helper.waitExit(30s), std::optional<int>(c.helperExit));
    EXPECT_FALSE(fs::exists(sessionPath));
    // Output that does not parse becomes an empty value, which leaves statusData null and fails
    // the ASSERT below instead of dereferencing nothing.
    base::JSONValue status =
        parseDocument(run({"auth", "status", "--protocol", "mcp", "--jsonrpc-url", url}).out)
            .value_or(base::JSONValue());
    const base::JSONValue* statusData = status.isObject() ? status.find("data") : nullptr;
    ASSERT_NE(statusData, nullptr);
    EXPECT_EQ(statusData->find("logged_in")->asBool(), c.helperExit == 0);
    if (c.helperExit == 0) {
      EXPECT_EQ(fileMode(credentialsPath()), "0600");
      EXPECT_EQ(run(toolCall(url)).status, 0);
    } else {
      EXPECT_FALSE(fs::exists(credentialsPath()));
      // The launcher had returned long before the denial, so the log is where the reason can be
      // found.
      EXPECT_NE(readText(logPath).find("access_denied"), std::string::npos) << readText(logPath);
    }
  }
}

}  // namespace
}  // namespace nimbrel::e2e
