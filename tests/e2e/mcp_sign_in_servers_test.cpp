// Signing in to authorization servers unlike the common one, through the built binary against
// the sandbox's modes: pre-registered clients with secrets, servers that take no secret, the
// issuer of the authorization response (RFC 9207), servers built to the 2025-03-26 rules,
// client ID metadata documents, and scope step-up inside a command.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "login_support.h"
#include "sign_in_support.h"
#include "support/http_server.h"
#include "support/polling.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Secret of the client "pre", which the sandbox takes joined to the ID as "pre:" + kSecret. The
// table test searches the login's output and authorization URL for it, so it has to be text that
// could not turn up there by chance.
const std::string kSecret = "s3cr3t-pre-9a1b7c";

// How the last authorization-code grant at `tokenPath` authenticated the client.
std::string codeGrantAuth(const Sandbox& sandbox, const std::string& tokenPath) {
  // Stays "no grant" when no authorization code was traded at this path. That keeps a sign-in that
  // stopped early apart from "none", a grant sent without a secret.
  std::string how = "no grant";
  for (const auto& r : received(sandbox, tokenPath)) {
    // The "?" makes the form body look like the query of a URL, which is what queryParam is used
    // on elsewhere.
    const std::string form = "?" + textOf(&r, "body");
    if (queryParam(form, "grant_type") != "authorization_code") continue;
    // The header is looked at first, so a request with an Authorization header counts as "basic"
    // whatever its body holds. The loop runs on after a match, so a later grant overrides an
    // earlier one.
    if (r.find("has_authorization")->asBool()) {
      how = "basic";
    } else {
      how = queryParam(form, "client_secret").empty() ? "none" : "post";
    }
  }
  return how;
}

// A client ID metadata document, served as a user would publish it.
class metadataDocument {
 public:
  metadataDocument() {
    // The handler captures this and asks for url() when a request comes in, not when it is
    // registered. The client_id in the document therefore equals the URL the document is served
    // from, port included.
    server_->Get("/nimbrel.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"client_id":")" + url() +
                          R"(","client_name":"nimbrel-cli","redirect_uris":)"
                          R"(["http://127.0.0.1/callback"],"token_endpoint_auth_method":"none"})",
                      "application/json");
    });
    server_.start();
  }
  // Serves both as the address to fetch and as the client ID itself, which the table test compares
  // with the client_id sent to the authorization server.
  std::string url() const { return server_.url("/nimbrel.json"); }

 private:
  support::HTTPServer server_;
};

class MCPSignInServersTest : public signInFixture {
 protected:
  // A browser opener that records what it was given and the environment it got.
  void prepare(RunOptions& o) const override {
    // Does nothing when the directory is already there, so preparing several commands in one home
    // is fine.
    fs::create_directories(home_->file("bin"));
    // The script writes the URL to opened.tmp and then renames it, so opened(), which waits for
    // the file to exist, cannot read a half-written URL. The printf adds no newline that would end
    // up in the URL.
    writeText(home_->file("bin/xdg-open"),
              "#!/bin/sh\nenv > \"$HOME/opener-env\"\nprintf '%s' \"$1\" > \"$HOME/opened.tmp\"\n"
              "mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n");
    fs::permissions(home_->file("bin/xdg-open"), fs::perms::owner_all);
    // The script's directory goes first so that its xdg-open is found before an installed one. The
    // rest of PATH stays, since the script itself needs env and mv.
    o.env["PATH"] = home_->file("bin") + ":" + o.env["PATH"];
  }

  // A sign-in whose browser goes straight through (the sandbox approves at once); the
  // authorization URL is kept in `authorizationURL` when there was one.
  RunResult signIn(std::vector<std::string> args, const Env& extra = {},
                   std::string* authorizationURL = nullptr) const {
    // The login runs alongside the test, because its URL has to be read and visited while it is
    // still waiting for the callback.
    StartedProcess login(cliPath(), options(std::move(args), extra));
    const std::string url = waitForSignInURL(login);
    // No URL is not a failure here: some rows expect the login to stop before the browser. Callers
    // judge by the exit status or the URL handed back.
    if (!url.empty()) {
      EXPECT_TRUE(visit(url, browser::redirected));
    }
    if (authorizationURL != nullptr) *authorizationURL = url;
    return login.finish(30s);
  }

  // The URL the browser opener was last given, waiting for it; "" when it never came.
  std::string opened() const {
    const std::string path = home_->file("opened");
    if (!support::waitUntil([&] { return fs::exists(path); }, 20s)) return "";
    std::string url = readText(path);
    // Removed once read, so that the next call waits for a new URL instead of returning this one.
    fs::remove(path);
    return url;
  }

  // Gives "" when nothing is stored for the server, so token comparisons need no separate check
  // for a missing entry.
  std::string storedToken(const std::string& url) const {
    auto entry = stored(url);
    return entry ? textOf(&*entry, "access_token") : "";
  }
};

// Every row gets its own home and sandbox. What the server received is checked for all rows; after
// that a failing row needs its error text and no credentials file, while a working one must also
// get a tool call through with the stored token.
TEST_F(MCPSignInServersTest, EachServerEndsInAUsableTokenOrStoresNothing) {
  metadataDocument document;
  const std::vector<std::string> preregistered = {"--static-client", "pre:" + kSecret,
                                                  "--no-registration"};
  const std::vector<std::string> withSecretFile = {"--client-id", "pre", "--client-secret-file",
                                                   "SECRET_FILE"};
  struct row {
    const char* name;
    std::vector<std::string> sandboxArgs;  // after --mcp --oauth --auto-approve
    std::vector<std::string> loginArgs;    // SECRET_FILE and DOCUMENT stand for their paths
    Env env;
    // One row ends the file with a newline and another does not, and both must sign in with the
    // same secret, so a trailing newline may not become part of it.
    std::string secretFile;  // what the file given as --client-secret-file holds
    std::string error;       // a part of the failure; "" when the sign-in works
    std::string auth;        // how the code grant authenticated the client
    std::string registration;
    // Checked for failing rows too. A wrong or missing issuer still expects 1, because the client
    // is registered before the browser's answer comes back and is refused.
    std::size_t registrations;  // registration requests the server received
    // Prefix of the authorization server's endpoints. With "/as" the token path is "/as/token";
    // the 2025-03-26 rows set "", which makes it "/token" at the root.
    std::string asPath = "/as";
  } rows[] = {
      {"pre-registered client, secret from a file",
       preregistered,
       withSecretFile,
       {},
       kSecret + "\n",
       "",
       "basic",
       "preregistered",
       0},
      {"pre-registered client, secret from the environment",
       preregistered,
       {"--client-id", "pre"},
       {{"NIMBREL_MCP_CLIENT_SECRET", kSecret}},
       "",
       "",
       "basic",
       "preregistered",
       0},
      {"pre-registered client where only client_secret_post is offered",
       {"--static-client", "pre:" + kSecret, "--no-registration", "--auth-methods",
        "client_secret_post"},
       withSecretFile,
       {},
       kSecret,
       "",
       "post",
       "preregistered",
       0},
      {"pre-registered client, wrong secret",
       preregistered,
       withSecretFile,
       {},
       "wrong-secret",
       "invalid_client",
       "basic",
       "",
       0},
      {"no client ID where the server takes no registrations",
       {"--no-registration"},
       {},
       {},
       "",
       "takes no client registrations; give the client ID",
       "no grant",
       "",
       0},
      // A secret issued without saying how to use it goes nowhere a server takes none.
      {"registration issues a secret, the server takes none",
       {"--issue-client-secrets", "--auth-methods", "none"},
       {},
       {},
       "",
       "",
       "none",
       "dynamic",
       1},
      {"issuer in the response, right",
       {"--iss-parameter", "right"},
       {},
       {},
       "",
       "",
       "none",
       "dynamic",
       1},
      {"issuer in the response, wrong",
       {"--iss-parameter", "wrong"},
       {},
       {},
       "",
       "the code was not redeemed",
       "no grant",
       "",
       1},
      {"issuer missing though promised",
       {"--iss-parameter", "missing"},
       {},
       {},
       "",
       "names no issuer",
       "no grant",
       "",
       1},
      {"2025-03-26 server, metadata at its root",
       {"--discovery", "2025-03-26-root"},
       {},
       {},
       "",
       "",
       "none",
       "dynamic",
       1,
       ""},
      {"2025-03-26 server without metadata",
       {"--discovery", "2025-03-26-defaults"},
       {},
       {},
       "",
       "",
       "none",
       "dynamic",
       1,
       ""},
      {"client ID metadata document",
       {"--client-metadata-documents"},
       {"--client-metadata-url", "DOCUMENT"},
       {},
       "",
       "",
       "none",
       "metadata_document",
       0},
      {"metadata document where the server takes none: registration",
       {},
       {"--client-metadata-url", "DOCUMENT"},
       {},
       "",
       "",
       "none",
       "dynamic",
       1},
      {"metadata document where the server takes neither",
       {"--no-registration"},
       {"--client-metadata-url", "DOCUMENT"},
       {},
       "",
       "and no client ID metadata documents",
       "no grant",
       "",
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Without a new home, credentials left by an earlier row would defeat the check that a failed
    // sign-in stores nothing.
    freshHome();
    std::vector<std::string> sandboxArgs = {"--mcp", "--oauth", "--auto-approve"};
    sandboxArgs.insert(sandboxArgs.end(), r.sandboxArgs.begin(), r.sandboxArgs.end());
    Sandbox sandbox(sandboxArgs);
    const std::string url = sandbox.mcpURL();
    std::vector<std::string> args = loginArgs(url);
    // Taken by value, because placeholders are replaced in the copy while the row stays as
    // written.
    for (std::string arg : r.loginArgs) {
      if (arg == "SECRET_FILE") {
        // The path can be filled in only now, since it lies in the home made for this row. The
        // file must exist before the login starts.
        arg = home_->file("client-secret");
        writeText(arg, r.secretFile);
      }
      if (arg == "DOCUMENT") arg = document.url();
      args.push_back(arg);
    }
    std::string authorizationURL;
    RunResult login = signIn(args, r.env, &authorizationURL);
    // For a row that fails before redeeming the code this compares "no grant". The wrong-secret
    // row expects "basic", as its grant was sent and then turned down.
    EXPECT_EQ(codeGrantAuth(sandbox, r.asPath + "/token"), r.auth);
    EXPECT_EQ(received(sandbox, r.asPath + "/register").size(), r.registrations);
    // The secret belongs in the token request alone. The authorization URL passes through the
    // browser, so it is searched along with both output streams.
    for (const std::string& shown : {login.out, login.err, authorizationURL})
      EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;

    if (!r.error.empty()) {
      const std::string error = failure(login);
      EXPECT_NE(error.find(r.error), std::string::npos) << error;
      EXPECT_FALSE(fs::exists(credentialsPath()));
      continue;
    }
    ASSERT_EQ(login.status, 0) << login.err;
    auto doc = parseDocument(login.out);
    ASSERT_TRUE(doc) << login.out;
    const base::JSONValue* data = doc->find("data");
    EXPECT_EQ(textOf(data, "client_registration"), r.registration);
    // A secret is stored exactly when the grant used one: true for "basic" and "post", false for
    // "none". That covers the row where registration issued a secret the server has no use for.
    EXPECT_EQ(data->find("client_secret_stored")->asBool(), r.auth != "none");
    // The authorization request names the MCP server it wants a token for, also with the
    // 2025-03-26 servers.
    EXPECT_EQ(queryParam(authorizationURL, "resource"), url);
    if (r.registration == "metadata_document") {
      EXPECT_EQ(queryParam(authorizationURL, "client_id"), document.url());
    }
    auto entry = stored(url);
    ASSERT_TRUE(entry);
    // For example the server's origin followed by "/as/token", or by "/token" where asPath is
    // empty.
    EXPECT_EQ(textOf(&*entry, "token_endpoint"), originOf(url) + r.asPath + "/token");
    EXPECT_EQ(fileMode(credentialsPath()), "0600");

    // A stored entry alone does not prove the token works, so a separate command must reach the
    // tool with it and report "credentials" as its source.
    RunResult call = run(toolCall(url));
    ASSERT_EQ(call.status, 0) << call.err;
    auto result = parseDocument(call.out);
    ASSERT_TRUE(result);
    EXPECT_EQ(textOf(result->find("meta"), "token_source"), "credentials");
    EXPECT_EQ(textOf(result->find("data"), "message"), "hi");
  }
}

// The first sign-in gets "tools" while the tool call also needs "admin". The rows differ in what
// happens next: a failure with advice, a wider sign-in that works, one that is still too narrow,
// or an interrupt.
TEST_F(MCPSignInServersTest, MissingScopesAreAskedForOnceInACommand) {
  enum class then { nobodyThere, browserApproves, browserGrantsLess, interrupted };
  struct {
    const char* name;
    then how;
  } rows[] = {
      {"no terminal and no --open: the command to run", then::nobodyThere},
      {"--open: signed in again for the wider scopes", then::browserApproves},
      {"--open, and the new sign-in still lacks them", then::browserGrantsLess},
      {"--open, Ctrl-C while waiting for the browser", then::interrupted},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    freshHome();
    Sandbox sandbox({"--mcp", "--oauth", "--auto-approve", "--step-up-scope", "admin"});
    const std::string url = sandbox.mcpURL();
    // Has to succeed before the next line, which dereferences the stored entry without a check.
    ASSERT_EQ(signIn(loginArgs(url)).status, 0);
    ASSERT_EQ(texts(stored(url)->find("scopes")), std::vector<std::string>{"tools"});
    // Kept to tell later whether the command replaced the stored sign-in or left it alone.
    const std::string firstToken = storedToken(url);

    // Listing needs no more than the sign-in has.
    RunResult list = run({"tool", "--protocol", "mcp", "--jsonrpc-url", url});
    EXPECT_EQ(list.status, 0) << list.err;

    // Without --open the command does not start a sign-in. It fails with the 403 and advises a
    // login for the old scopes together with the missing one, "tools" and "admin" giving "tools
    // admin".
    if (r.how == then::nobodyThere) {
      RunResult call = run(toolCall(url));
      const std::string error = failure(call);
      EXPECT_NE(error.find("403"), std::string::npos) << error;
      EXPECT_TRUE(error.ends_with(
          "; the server wants scopes the sign-in lacks: sign in again with `nimbrel-cli auth "
          "login --protocol mcp --jsonrpc-url " +
          url + " --scope \"tools admin\"`"))
          << error;
      EXPECT_EQ(storedToken(url), firstToken);
      continue;
    }

    std::vector<std::string> args = toolCall(url);
    // Port 0 lets the system pick a free port. The one chosen is read back from redirect_uri where
    // the test needs it.
    args.insert(args.end(), {"--open", "--callback-addr", "127.0.0.1:0"});
    StartedProcess call(cliPath(), options(args));
    // Waiting for the opener also fixes the order: from here on the command is known to have
    // handed its URL to the browser, so the interrupt below lands during the wait.
    const std::string authorizationURL = opened();
    ASSERT_FALSE(authorizationURL.empty()) << call.err();
    EXPECT_EQ(queryParam(authorizationURL, "scope"), "tools admin");
    if (r.how == then::interrupted) {
      ::kill(call.pid(), SIGINT);
      RunResult ended = call.finish(20s);
      // 130 is the shell convention for death by a signal, 128 plus 2 for SIGINT.
      EXPECT_EQ(ended.status, 130) << ended.err;
      EXPECT_NE(ended.err.find("interrupted by SIGINT while waiting for the sign-in"),
                std::string::npos)
          << ended.err;
      // The callback listener is gone with the command.
      EXPECT_FALSE(acceptsConnections(portOfURL(queryParam(authorizationURL, "redirect_uri"))));
      EXPECT_EQ(storedToken(url), firstToken);
      continue;
    }
    std::string visited = authorizationURL;
    if (r.how == then::browserGrantsLess) {
      // The user narrows the request before approving it.
      const auto at = visited.find("scope=tools+admin");
      ASSERT_NE(at, std::string::npos) << visited;
      // "scope=tools+admin" is 17 characters long, the space between the scopes being written as a
      // plus. The rest of the URL, state included, is left as it was.
      visited.replace(at, 17, "scope=tools");
    }
    EXPECT_TRUE(visit(visited, browser::redirected));
    RunResult ended = call.finish(30s);
    EXPECT_NE(ended.err.find(url + " wants scopes the sign-in lacks; signing in again for "
                                   "\"tools admin\"."),
              std::string::npos)
        << ended.err;
    // Holds for the narrower grant too: the new sign-in is saved even though the command then
    // fails.
    EXPECT_NE(storedToken(url), firstToken);
    if (r.how == then::browserGrantsLess) {
      const std::string error = failure(ended);
      EXPECT_NE(error.find("the sign-in with scopes \"tools\" still lacks what the server wants"),
                std::string::npos)
          << error;
      // One registration belongs to the first sign-in and one to the step-up.
      EXPECT_EQ(received(sandbox, "/as/register").size(), 2u);  // no third sign-in
      continue;
    }
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(textOf(parseDocument(ended.out)->find("data"), "message"), "hi");
    // The parentheses around the vector are needed, as the macro would otherwise split its
    // arguments at the comma inside the braces.
    EXPECT_EQ(texts(stored(url)->find("scopes")), (std::vector<std::string>{"tools", "admin"}));
  }
}

// A pre-registered client is the user's to give, so a later sign-in uses it again, but only
// with the authorization server it was made for; another one means a registration there.
TEST_F(MCPSignInServersTest, AClientIsUsedOnlyWithItsAuthorizationServer) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the server names another authorization server" : "the same one");
    freshHome();
    // A server that takes no registrations has only the pre-registered client to offer.
    std::vector<std::string> sandboxArgs = {"--mcp",           "--oauth", "--auto-approve",
                                            "--step-up-scope", "admin",   "--static-client",
                                            "pre:" + kSecret};
    // With the same server, registration is closed, so the command can succeed only by using the
    // stored client again. In the moved case it stays open, because a new client has to come from
    // there.
    if (!moved) sandboxArgs.push_back("--no-registration");
    Sandbox sandbox(sandboxArgs);
    const std::string url = sandbox.mcpURL();
    writeText(home_->file("client-secret"), kSecret);
    std::vector<std::string> login = loginArgs(url);
    login.insert(login.end(),
                 {"--client-id", "pre", "--client-secret-file", home_->file("client-secret")});
    ASSERT_EQ(signIn(login).status, 0);
    if (moved) {
      // The sandbox goes on naming its own authorization server, so the move is played by editing
      // the stored entry, which then belongs to a different issuer.
      std::string text = readText(credentialsPath());
      // The quotes are part of the search text, so it matches the whole value ending in "/as" and
      // not the start of a longer one such as the token endpoint.
      const std::string issuer = "\"" + originOf(url) + "/as\"";
      const auto at = text.find(issuer);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, issuer.size(), "\"https://as.elsewhere.example\"");
      writeText(credentialsPath(), text);
    }

    // No client ID or secret is given this time. The call needs "admin", which forces a new
    // sign-in, and the client for it comes from the stored entry or from registration.
    std::vector<std::string> args = toolCall(url);
    args.insert(args.end(), {"--open", "--callback-addr", "127.0.0.1:0"});
    StartedProcess call(cliPath(), options(args));
    const std::string authorizationURL = opened();
    ASSERT_FALSE(authorizationURL.empty()) << call.err();
    EXPECT_TRUE(visit(authorizationURL, browser::redirected));
    RunResult ended = call.finish(30s);
    ASSERT_EQ(ended.status, 0) << ended.err;
    // Same server: the ID is "pre" and !moved is true. Moved: the ID is another one and both sides
    // are false.
    EXPECT_EQ(queryParam(authorizationURL, "client_id") == "pre", !moved);
    EXPECT_EQ(received(sandbox, "/as/register").size(), moved ? 1u : 0u);
    auto entry = stored(url);
    ASSERT_TRUE(entry);
    EXPECT_EQ(textOf(&*entry, "client_registration"), moved ? "dynamic" : "preregistered");
    // In the moved case this shows that the edited issuer was replaced by the server that really
    // issued the new token.
    EXPECT_EQ(textOf(&*entry, "authorization_server"), originOf(url) + "/as");
  }
}

}  // namespace
}  // namespace nimbrel::e2e
