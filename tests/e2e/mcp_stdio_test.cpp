// Local MCP servers over stdio through the built binary: our SDK server, the reference
// "everything" server, and the failures a user meets first.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/json_reader.h"
#include "harness.h"
#include "node_server.h"
#include "support/polling.h"
#include "support/programs.h"

namespace nimbrel::e2e {
namespace {

const std::string kCanary = "stdio_canary_token_5521";

class MCPStdio : public NodeServerTest {
 protected:
  void SetUp() override {
    NodeServerTest::SetUp();
    node_ = findNode();
  }

  RunResult run(std::vector<std::string> args, const Env& extra = {}) {
    RunResult result = NodeServerTest::run(std::move(args), extra);
    EXPECT_EQ(result.out.find(kCanary), std::string::npos);
    EXPECT_EQ(result.err.find(kCanary), std::string::npos);
    return result;
  }

  std::string ourServer() const { return node_ + " " + serverScript("stdio.cjs"); }

  std::string node_;
};

TEST_F(MCPStdio, OurServerListsCallsAndKeepsNumbers) {
  RunResult help = run({"tool", "--help", "--stdio", ourServer()});
  ASSERT_EQ(help.status, 0) << help.err;
  for (const char* name : {"echo_raw", "add", "environment", "shout"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name << "\n" << help.out;
  }
  EXPECT_NE(help.out.find("Remote tools from stdio server \"" + node_ + "\":"), std::string::npos)
      << help.out;

  RunResult call = run({"tool", "echo_raw", "--input",
                        R"({"price":1.50,"count":12345678901234567890})", "--stdio", ourServer()});
  ASSERT_EQ(call.status, 0) << call.err;
  auto doc = documentOf(call);
  std::string raw = firstContentText(doc);
  EXPECT_NE(raw.find(R"("price":1.50)"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("count":12345678901234567890)"), std::string::npos) << raw;
  const auto* meta = doc.find("meta");
  ASSERT_NE(meta, nullptr) << call.out;
  EXPECT_EQ(*meta->findString("protocol"), "mcp");
  EXPECT_EQ(*meta->findString("transport"), "stdio");
  EXPECT_TRUE(meta->find("jsonrpc_url")->isNull());
  EXPECT_TRUE(meta->find("token_source")->isNull());
  EXPECT_EQ(meta->find("server"), nullptr);
  EXPECT_EQ(call.err, "");
}

TEST_F(MCPStdio, AdHocServerGetsOurEnvironmentButNoToken) {
  RunResult r = run({"tool", "environment", "--input", "{}", "--stdio", ourServer() + " 'one arg'"},
                    {{"NIMBREL_BEARER_TOKEN", kCanary},
                     {"NIMBREL_PAT_TOKEN", kCanary},
                     {"NIMBREL_PARLEY_CLI_PAT_TOKEN", kCanary},
                     {"NIMBREL_BEARER_TOKEN_FILE", "/tmp/" + kCanary},
                     {"NIMBREL_MCP_CLIENT_SECRET", kCanary},
                     {"PLAIN_SETTING", "kept"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto seen = base::parseJSON(firstContentText(documentOf(r)));
  ASSERT_TRUE(seen) << r.out;
  const auto* env = seen->find("env");
  for (const char* name :
       {"NIMBREL_BEARER_TOKEN", "NIMBREL_PAT_TOKEN", "NIMBREL_PARLEY_CLI_PAT_TOKEN",
        "NIMBREL_BEARER_TOKEN_FILE", "NIMBREL_MCP_CLIENT_SECRET"}) {
    EXPECT_EQ(env->find(name), nullptr) << name;
  }
  EXPECT_EQ(*env->findString("PLAIN_SETTING"), "kept");
  EXPECT_EQ(seen->find("argv")->asArray().at(0).asString(), "one arg");
}

// A kept session meets one server process: its state carries from call to call, where direct
// calls each meet a fresh one. The documents are those of direct calls, with meta.session.
TEST_F(MCPStdio, AKeptSessionKeepsTheServersState) {
  std::filesystem::create_directories(home_.file("run"));
  std::filesystem::permissions(home_.file("run"), std::filesystem::perms::owner_all);
  const Env env = {{"XDG_RUNTIME_DIR", home_.file("run")}};
  RunResult opened = run({"session", "open", "counter", "--stdio", ourServer()}, env);
  ASSERT_EQ(opened.status, 0) << opened.err;
  const pid_t keeper = static_cast<pid_t>(documentOf(opened).find("data")->find("pid")->asNumber());

  auto counts = [&](std::vector<std::string> target) {
    std::string seen;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> args = {"tool", "count", "--input", "{}"};
      args.insert(args.end(), target.begin(), target.end());
      RunResult call = run(args, env);
      EXPECT_EQ(call.status, 0) << call.err;
      seen += firstContentText(documentOf(call));
    }
    return seen;
  };
  EXPECT_EQ(counts({"--session", "counter"}), "123");
  EXPECT_EQ(counts({"--stdio", ourServer()}), "111");

  const std::string input = R"({"price":1.50,"count":12345678901234567890})";
  RunResult direct = run({"tool", "echo_raw", "--input", input, "--stdio", ourServer()});
  RunResult kept = run({"tool", "echo_raw", "--input", input},
                       {{"XDG_RUNTIME_DIR", home_.file("run")}, {"NIMBREL_SESSION", "counter"}});
  ASSERT_EQ(kept.status, 0) << kept.err;
  // echo_raw shows the request line, whose id is the session's count of requests.
  auto withoutIDs = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"((\\?"id\\?": ?)[0-9]+)"), "$1N");
  };
  std::string expected = withoutIDs(direct.out);
  const std::string metaEnd = "\"protocol_version\": \"2025-11-25\",\n";
  ASSERT_NE(expected.find(metaEnd), std::string::npos) << expected;
  expected.insert(expected.find(metaEnd) + metaEnd.size(), "    \"session\": \"counter\",\n");
  EXPECT_EQ(withoutIDs(kept.out), expected);

  RunResult closed = run({"session", "close", "counter"}, env);
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_TRUE(support::waitUntil([&] { return ::kill(keeper, 0) != 0; }));
  EXPECT_FALSE(std::filesystem::exists(home_.file("run/nimbrel-cli/counter.sock")));
  EXPECT_FALSE(std::filesystem::exists(home_.file("run/nimbrel-cli/counter.json")));
}

TEST_F(MCPStdio, ServerStderrIsShownOnlyWhenAsked) {
  for (bool show : {false, true}) {
    SCOPED_TRACE(show);
    std::vector<std::string> args = {"tool",    "shout",    "--input", R"({"text":"hi"})",
                                     "--stdio", ourServer()};
    if (show) args.insert(args.end(), {"--server-stderr", "show"});
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(firstContentText(documentOf(r)), "HI");
    EXPECT_EQ(r.err.find("shouting hi") != std::string::npos, show) << r.err;
  }
}

TEST_F(MCPStdio, ReferenceEverythingServer) {
  std::string everything =
      node_ + " " + kNodeModules + "/@modelcontextprotocol/server-everything/dist/index.js stdio";
  RunResult help = run({"tool", "--help", "--stdio", everything});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("echo"), std::string::npos) << help.out;
  RunResult call =
      run({"tool", "echo", "--input", R"({"message":"über 1.50"})", "--stdio", everything});
  ASSERT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(firstContentText(documentOf(call)), "Echo: über 1.50");
}

TEST_F(MCPStdio, CommandLineMistakesFailClearly) {
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // in the error document
  } rows[] = {
      {"not found",
       {"tool", "add", "--input", "{}", "--stdio", "no-such-server-4711 --flag"},
       R"(executable file not found in $PATH)"},
      {"both targets",
       {"tool", "add", "--input", "{}", "--stdio", "x", "--jsonrpc-url", "http://127.0.0.1:9/"},
       "--stdio and --jsonrpc-url name two servers; give one"},
      {"unbalanced quote",
       {"tool", "add", "--input", "{}", "--stdio", "node 'oops"},
       "unterminated single quote"},
      {"empty command",
       {"tool", "add", "--input", "{}", "--stdio", " "},
       "--stdio needs a command"},
      {"bad header", {"tool", "add", "--input", "{}", "--header", "nocolon"}, "invalid --header"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = run(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(row.want), std::string::npos) << r.err;
  }
}

// A process that is gone or a zombie left to init: either way nothing runs any more.
bool stillRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The process ID a server wrote to the file once it started; 0 when it never did.
pid_t writtenPID(const std::string& pidFile) {
  pid_t pid = 0;
  support::waitUntil([&] {
    std::ifstream in(pidFile);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// Ctrl-C reaches us but not the server (its own process group): the server, deaf to end of
// input and to SIGTERM, must still be ended before the program dies of the signal.
TEST(MCPStdioSignals, InterruptEndsTheServerFirst) {
  TempDir home;
  const std::string pidFile = home.file("server.pid");
  RunOptions options;
  options.args = {
      "tool",    "x",
      "--input", "{}",
      "--stdio", "sh -c 'echo $$ >" + pidFile + "; trap \"\" TERM; while :; do sleep 1; done'"};
  options.env = cleanEnv(home.path());
  StartedProcess cli(cliPath(), options);
  const pid_t server = writtenPID(pidFile);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(cli.pid(), SIGINT), 0);
  RunResult r = cli.finish(std::chrono::seconds(30));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(stillRuns(server));
  ::kill(-server, SIGKILL);  // in case it did survive, it must not outlive the test
}

// While the first Ctrl-C's shutdown waits for a deaf server, a second one ends the program at
// once: no failure document, and the server's group killed on the way out.
TEST(MCPStdioSignals, ASecondInterruptEndsAtOnce) {
  TempDir home;
  const std::string pidFile = home.file("server.pid");
  const std::string inputEnded = home.file("input.ended");
  RunOptions options;
  // It answers nothing and ignores SIGTERM; the end of its input says the shutdown has begun.
  options.args = {"tool",
                  "x",
                  "--input",
                  "{}",
                  "--protocol-version",
                  "2025-11-25",
                  "--stdio",
                  "sh -c 'trap \"\" TERM; echo $$ >" + pidFile +
                      "; while read -r line; do :; done; : >" + inputEnded +
                      "; while :; do sleep 1; done'"};
  options.env = cleanEnv(home.path());
  StartedProcess cli(cliPath(), options);
  const pid_t server = writtenPID(pidFile);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(cli.pid(), SIGINT), 0);
  ASSERT_TRUE(support::waitUntil([&] { return std::filesystem::exists(inputEnded); }));
  ASSERT_EQ(::kill(cli.pid(), SIGINT), 0);
  RunResult r = cli.finish(std::chrono::seconds(30));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(support::waitUntil([&] { return !stillRuns(server); }));
  ::kill(-server, SIGKILL);
}

}  // namespace
}  // namespace nimbrel::e2e
