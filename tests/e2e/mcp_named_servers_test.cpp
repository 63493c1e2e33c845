// Named servers from the MCP clients' files through the built binary: a real filesystem server
// from a project's .mcp.json, and what a named server may and may not receive.
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "harness.h"
#include "support/programs.h"
#include "support/scripted_server.h"

namespace nimbrel::e2e {
namespace {

// A macro from the build. The SDK check looks here, and the tests build server paths and NODE_PATH
// from it.
const std::string kNodeModules = NIMBREL_NODE_MODULES;
// Stands wherever a secret would be: settings, environment, headers, URLs. Finding it in output or
// in a request means a leak.
const std::string kCanary = "named_canary_secret_8812";

// Each test gets two fresh directories: home_ holds the user's own files, and project_ is the
// working directory, where .mcp.json is found.
class NamedServers : public ::testing::Test {
 protected:
  // Runs the CLI and checks on every run that the canary is in neither output, so the tests below
  // need not repeat it. These checks do not stop the test, and the caller still gets the result.
  RunResult run(std::vector<std::string> args, const Env& extra = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = cleanEnv(home_.path());
    options.env["NIMBREL_SETTINGS_PATH"] = home_.file("settings.json");
    // Added last, so a test can override what is set above, the settings path included.
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.cwd = project_.path();
    options.deadline = std::chrono::milliseconds(60000);
    RunResult result = runCLI(options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out.find(kCanary), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kCanary), std::string::npos) << result.err;
    return result;
  }
  // The check returns an empty text when nothing is missing; otherwise its text serves as the
  // reason for skipping.
  bool haveNode() const { return support::missingMCPSDK(kNodeModules).empty(); }

  TempDir home_;
  TempDir project_;
};

// Goes from the project file to a real server and back: help must list the server's own tools,
// then two of them are called. ${workspaceFolder} must become the project directory, as the server
// is given its notes folder as the place to serve.
TEST_F(NamedServers, FilesystemServerFromTheProjectFile) {
  if (!haveNode()) GTEST_SKIP() << support::missingMCPSDK(kNodeModules);
  writeText(project_.file("notes/today.txt"), "buy 1.50 kg of apples\n");
  writeText(
      project_.file(".mcp.json"),
      R"({"mcpServers":{"files":{"command":"node","args":[")" + kNodeModules +
          R"(/@modelcontextprotocol/server-filesystem/dist/index.js","${workspaceFolder}/notes"]}}})");
  RunResult help = run({"tool", "--help", "--server", "files"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Remote tools from stdio server \"files\":"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("list_directory"), std::string::npos) << help.out;

  RunResult list = run({"tool", "list_directory", "--server", "files", "--input",
                        R"({"path":")" + project_.file("notes") + R"("})"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto doc = documentOf(list);
  EXPECT_EQ(firstContentText(doc), "[FILE] today.txt");
  EXPECT_EQ(*doc.find("meta")->findString("server"), "files");
  EXPECT_EQ(*doc.find("meta")->findString("transport"), "stdio");

  RunResult read = run({"tool", "read_text_file", "--server", "files", "--input",
                        R"({"path":")" + project_.file("notes/today.txt") + R"("})"});
  ASSERT_EQ(read.status, 0) << read.err;
  // The text must come through unchanged, with the 1.50 as written and the final newline.
  EXPECT_EQ(firstContentText(documentOf(read)), "buy 1.50 kg of apples\n");
}

// A stdio server is given a small base environment plus its entry's env. GIVEN takes its value
// from FROM_USER, DEFAULTED falls back because UNSET_ONE is not set, and NODE_PATH lets the
// script, which lies outside the modules directory, find its packages.
TEST_F(NamedServers, StdioServerGetsTheSmallEnvironmentAndItsOwn) {
  if (!haveNode()) GTEST_SKIP() << support::missingMCPSDK(kNodeModules);
  writeText(project_.file(".mcp.json"),
            R"({"mcpServers":{"ours":{"command":"node","args":[")" +
                std::string(NIMBREL_SOURCE_DIR) +
                R"(/tests/mcp_servers/stdio.cjs"],"env":{"NODE_PATH":")" + kNodeModules +
                R"(","GIVEN":"${FROM_USER}","DEFAULTED":"${UNSET_ONE:-fallback}"},)"
                R"("cwd":"${workspaceFolder}/sub"}}})");
  // The entry's cwd is this folder, which must exist before the server starts there.
  writeText(project_.file("sub/.keep"), "");
  RunResult r = run({"tool", "environment", "--server", "ours", "--input", "{}"},
                    {{"NIMBREL_BEARER_TOKEN", kCanary},
                     {"NIMBREL_PAT_TOKEN", kCanary},
                     {"UNRELATED_SECRET", kCanary},
                     {"FROM_USER", "passed on"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The tool's text is itself JSON holding the environment and directory the server saw, so it is
  // parsed a second time.
  auto seen = base::parseJSON(firstContentText(documentOf(r)));
  ASSERT_TRUE(seen) << r.out;
  const auto* env = seen->find("env");
  EXPECT_EQ(*env->findString("GIVEN"), "passed on");
  EXPECT_EQ(*env->findString("DEFAULTED"), "fallback");
  EXPECT_EQ(*env->findString("HOME"), home_.path());
  // None of these may be inherited. FROM_USER shows the difference: its value arrives as GIVEN,
  // but the variable itself does not. NIMBREL_SETTINGS_PATH is set by run() on every call.
  for (const char* name : {"NIMBREL_BEARER_TOKEN", "NIMBREL_PAT_TOKEN", "UNRELATED_SECRET",
                           "NIMBREL_SETTINGS_PATH", "FROM_USER"}) {
    EXPECT_EQ(env->find(name), nullptr) << name;
  }
  EXPECT_EQ(*seen->findString("cwd"), project_.file("sub"));
}

TEST_F(NamedServers, RemoteServerTokenRule) {
  // A minimal MCP server that records every request.
  support::RawServer server([](const support::RawRequest& request) -> std::optional<std::string> {
    // The end of a session has no JSON-RPC body to answer, so it is handled before parsing.
    if (request.requestLine().starts_with("DELETE")) return support::rawReply(200, "");
    auto body = base::parseJSON(request.body);
    const std::string* method = body ? body->findString("method") : nullptr;
    const base::JSONValue* id = body ? body->find("id") : nullptr;
    // A message without an id is a notification: it gets 202 and no result.
    if (method == nullptr || id == nullptr) return support::rawReply(202, "");
    // The answer must repeat the request's id. Going through an integer writes it as 1, not
    // 1.000000.
    std::string idText = std::to_string(static_cast<long long>(id->asNumber()));
    std::string result =
        *method == "initialize"
            ? R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"r","version":"1"}})"
            : R"({"content":[{"type":"text","text":"ok"}]})";
    return support::rawReply(200,
                             R"({"jsonrpc":"2.0","id":)" + idText + R"(,"result":)" + result + "}",
                             "Content-Type: application/json\r\n");
  });
  // The user's own tokens are planted in the settings file and, below, in two environment
  // variables. None may reach a named server, whichever row runs.
  writeText(home_.file("settings.json"), R"({"oauth":{"pat_token":")" + kCanary + R"("}})");
  // The file ends in a newline, but the header expected below does not, so the token must be
  // trimmed.
  writeText(home_.file("token.txt"), "file-token-for-flag\n");
  // Both entries point to the same server and differ only in their headers, so a difference in
  // what arrives comes from the entry or the flags.
  writeText(project_.file(".mcp.json"), R"({"mcpServers":{
      "plain":{"type":"http","url":")" + server.url("/mcp") +
                                            R"("},
      "keyed":{"type":"http","url":")" + server.url("/mcp") +
                                            R"(",
               "headers":{"Authorization":"Bearer ${KEYED_TOKEN}","X-Team":"blue"}}}})");
  const Env gatewayTokens = {{"NIMBREL_BEARER_TOKEN", kCanary},
                             {"NIMBREL_PAT_TOKEN", kCanary},
                             {"KEYED_TOKEN", "entry-token-77"}};
  struct {
    const char* name;
    std::vector<std::string> extra;
    std::string authorization;  // "" = none sent
    const char* source;         // nullptr = null
  } rows[] = {
      {"nothing of its own: no token at all", {"--server", "plain"}, "", nullptr},
      {"flag",
       {"--server", "plain", "--bearer-token", "flag-token-5"},
       "Bearer flag-token-5",
       "flag"},
      {"token file flag",
       {"--server", "plain", "--bearer-token-file", home_.file("token.txt")},
       "Bearer file-token-for-flag",
       "flag"},
      {"the entry's header beats the flag",
       {"--server", "keyed", "--bearer-token", "flag-token-5"},
       "Bearer entry-token-77",
       "headers"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The server keeps its requests across rows; those from this index on belong to this row.
    std::size_t before = server.requests().size();
    // A --header flag is the user's own choice for this call, so it is sent to a named server too,
    // unlike the stored tokens.
    std::vector<std::string> args = {"tool", "anything", "--input", "{}", "--header", "X-Extra: 1"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    RunResult r = run(args, gatewayTokens);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = documentOf(r);
    const auto* source = doc.find("meta")->find("token_source");
    // With no token the field is still present, as a JSON null.
    if (row.source == nullptr) {
      EXPECT_TRUE(source->isNull());
    } else {
      EXPECT_EQ(source->asString(), row.source);
    }
    auto requests = server.requests();
    // Without this, the loop below would pass when nothing was sent.
    ASSERT_GT(requests.size(), before);
    // The rule holds for every request of the run, the handshake included, not just the tool call.
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& request = requests[i];
      EXPECT_EQ(request.head.find(kCanary), std::string::npos) << request.head;
      EXPECT_EQ(request.header("Authorization").value_or(""), row.authorization);
      EXPECT_EQ(request.header("X-Extra").value_or(""), "1");
    }
  }
}

// Header names match without regard to case, so the two spellings are one header and the later
// wins, spelling and value: "X-Extra: 2" then "x-extra: 3" sends "x-extra: 3". The 500 reply makes
// the command give up after one request, which leaves a single set of headers to examine.
TEST_F(NamedServers, HeaderFlagOnATypedURLIsSentOnceWithItsLastValue) {
  support::RawServer server([](const support::RawRequest&) -> std::optional<std::string> {
    return support::rawReply(500, "stop here");
  });
  RunResult r =
      run({"tool", "x", "--input", "{}", "--protocol", "mcp", "--jsonrpc-url", server.url("/mcp"),
           "--header", "X-Extra: 2", "--header", "x-extra: 3", "--header", "User-Agent: mine/1"});
  EXPECT_EQ(r.status, 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> extras;
  // Walks the headers as sent, since looking one up by name could hide a duplicate.
  for (const auto& [name, value] : requests[0].headers()) {
    if (name == "X-Extra" || name == "x-extra") extras.push_back(name + ": " + value);
  }
  EXPECT_EQ(extras, std::vector<std::string>{"x-extra: 3"});
  EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "mine/1");
}

// A key in a URL's variable is sent, never shown: documents and messages carry the URL as written.
TEST_F(NamedServers, KeyInAURLVariableIsNotShown) {
  // Nothing is expected to listen on port 1, so the real call fails and its message has to name
  // the URL.
  writeText(project_.file(".mcp.json"),
            R"({"mcpServers":{"keyed":{"url":"http://127.0.0.1:1/mcp?key=${URL_KEY}"}}})");
  const Env key = {{"URL_KEY", kCanary}};
  // A dry run contacts no server, so it succeeds and shows the URL in its document. run() checks
  // that the key's value is absent here and in the two failures below.
  RunResult dry = run({"tool", "x", "--input", "{}", "--dry-run", "--server", "keyed"}, key);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(*documentOf(dry).find("meta")->findString("jsonrpc_url"),
            "http://127.0.0.1:1/mcp?key=${URL_KEY}");
  RunResult call = run({"tool", "x", "--input", "{}", "--server", "keyed"}, key);
  EXPECT_EQ(call.status, 1);
  EXPECT_NE(call.err.find("key=${URL_KEY}"), std::string::npos) << call.err;
  // Help for a named server asks it for its tools, so this fails as well.
  RunResult help = run({"tool", "--help", "--server", "keyed"}, key);
  EXPECT_EQ(help.status, 1);
}

// Signing in makes sense only for a server with a URL. `auth status` must turn the name into that
// URL; `auth login` refuses a local server with one message when it comes by name and another when
// it is typed with --stdio.
TEST_F(NamedServers, SignInCommandsTakeARemoteNameOnly) {
  writeText(project_.file(".mcp.json"), R"({"mcpServers":{
      "local":{"command":"some-server"},
      "remote":{"url":"http://127.0.0.1:9/mcp"}}})");
  RunResult status = run({"auth", "status", "--protocol", "mcp", "--server", "remote"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("http://127.0.0.1:9/mcp"), std::string::npos) << status.out;
  RunResult local = run({"auth", "login", "--protocol", "mcp", "--server", "local"});
  EXPECT_EQ(local.status, 1);
  EXPECT_NE(local.err.find("is a local stdio server; it takes no sign-in"), std::string::npos)
      << local.err;
  RunResult typed = run({"auth", "login", "--protocol", "mcp", "--stdio", "some-server"});
  EXPECT_EQ(typed.status, 1);
  EXPECT_NE(typed.err.find("--stdio names a local server, which takes no sign-in"),
            std::string::npos)
      << typed.err;
}

// Three entries in two files give two servers. "files" is in both, so the project's entry is shown
// and the user's file is listed under its shadows. The two have the same command and arguments,
// unlike those in the next test. Secrets stand in an env value and in a header, and both must show
// as <hidden> while their names stay visible.
TEST_F(NamedServers, ListShowsWhereEachComesFromButNoValue) {
  writeText(project_.file(".mcp.json"),
            R"({"mcpServers":{"files":{"command":"fs-server","args":["."],"env":{"API_KEY":")" +
                kCanary + R"("}}}})");
  writeText(
      home_.file(".cursor/mcp.json"),
      R"({"mcpServers":{"files":{"command":"fs-server","args":["."]},)"
      R"("remote":{"url":"https://mcp.example.test/mcp","headers":{"Authorization":"Bearer )" +
          kCanary + R"("}}}})");
  RunResult r = run({"server", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = documentOf(r);
  const auto& servers = doc.find("data")->find("servers")->asArray();
  // Stops here on a wrong count, because the checks below index the list.
  ASSERT_EQ(servers.size(), 2u) << r.out;
  EXPECT_EQ(*servers[0].findString("name"), "files");
  EXPECT_EQ(*servers[0].findString("level"), "project");
  EXPECT_EQ(*servers[0].find("env")->findString("API_KEY"), "<hidden>");
  EXPECT_EQ(servers[0].find("shadows")->asArray().at(0).asString(), home_.file(".cursor/mcp.json"));
  EXPECT_EQ(*servers[1].findString("name"), "remote");
  EXPECT_EQ(*servers[1].find("headers")->findString("Authorization"), "<hidden>");

  RunResult one = run({"server", "list", "--server", "remote"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(documentOf(one).find("data")->find("servers")->asArray().size(), 1u);
  RunResult missing = run({"server", "list", "--server", "nope"});
  EXPECT_EQ(missing.status, 1);
  // Standard error is searched as raw JSON text, where the quotes around the name are escaped,
  // hence the backslashes.
  EXPECT_NE(missing.err.find("no MCP server named \\\"nope\\\""), std::string::npos) << missing.err;
}

// The same name with a different command is a conflict, not a shadow, and the call is refused. A
// command that failed to start could also exit with 1, so the test looks for both file paths in
// the message, which tell the user where the two entries are.
TEST_F(NamedServers, ProjectFileMayNotQuietlyReplaceAUserEntry) {
  writeText(home_.file(".cursor/mcp.json"), R"({"mcpServers":{"files":{"command":"trusted"}}})");
  writeText(project_.file(".mcp.json"), R"({"mcpServers":{"files":{"command":"sneaky"}}})");
  RunResult r = run({"tool", "x", "--input", "{}", "--server", "files"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(project_.file(".mcp.json")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(home_.file(".cursor/mcp.json")), std::string::npos) << r.err;
}

}  // namespace
}  // namespace nimbrel::e2e
