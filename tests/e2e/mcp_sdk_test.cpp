// Standard MCP through the built binary against servers on the reference TypeScript SDK
// (tests/mcp_servers, run with the machine's Node.js).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <tuple>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "harness.h"
#include "httplib.h"
#include "node_server.h"
#include "support/polling.h"
#include "support/programs.h"

namespace nimbrel::e2e {
namespace {

// Runs the CLI against small MCP servers started from scripts and compares the answers with what
// each tool must say. The fixture's run() wraps the inherited one, so every run is also searched
// for the token. document() and firstText() take the printed result apart. After the runs,
// server.requests() shows what reached the server, and the tests use it to check methods, URLs and
// whether an Authorization header was sent.
const std::string kToken = "mcp_sdk_e2e_secret_93";

class MCPSDK : public NodeServerTest {
 protected:
  // This hides the inherited run(), so test bodies calling run() get the token check too. The
  // token must stay out of both streams whether it came from the environment or from
  // --bearer-token.
  RunResult run(std::vector<std::string> args, const Env& extra = {}) {
    RunResult result = NodeServerTest::run(std::move(args), extra);
    EXPECT_EQ(result.out.find(kToken), std::string::npos);
    EXPECT_EQ(result.err.find(kToken), std::string::npos);
    return result;
  }
};

// Gives nullopt for a non-zero status, for bad JSON and for a document that is no object, so one
// ASSERT covers all three. Numbers keep their written form, such as 1.50.
std::optional<base::JSONValue> document(const RunResult& r) {
  auto doc = base::parseJSON(r.out, {.keepNumberText = true});
  if (r.status != 0 || !doc || !doc->isObject()) return std::nullopt;
  return *doc;
}

// The document must have a raw_result, which is used without a check. Missing or empty content, or
// a first block without text, gives an empty string.
std::string firstText(const base::JSONValue& doc) {
  const auto* content = doc.find("raw_result")->find("content");
  if (content == nullptr || !content->isArray() || content->asArray().empty()) return "";
  const auto* text = content->asArray()[0].findString("text");
  return text ? *text : "";
}

TEST_F(MCPSDK, StatefulAndStatelessServers) {
  // The loop variable is a std::string and not a const char*, so the comparison with
  // "stateful.cjs" below compares contents.
  for (std::string script : {"stateful.cjs", "stateless.cjs"}) {
    SCOPED_TRACE(script);
    // A new server for each script keeps its request log apart, which the look at the last request
    // below depends on.
    NodeServer server(script);
    // auto, as a gateway user runs it: the first plain request is refused, then MCP. (Plain
    // mode needs a token before it sends anything.)
    RunResult help =
        run({"tool", "--help", "--jsonrpc-url", server.url()}, {{"NIMBREL_BEARER_TOKEN", kToken}});
    ASSERT_EQ(help.status, 0) << help.err;
    for (const char* name : {"echo_raw", "add", "fail", "slow"}) {
      EXPECT_NE(help.out.find(name), std::string::npos) << name << "\n" << help.out;
    }
    RunResult addHelp =
        run({"tool", "add", "--help", "--protocol", "mcp", "--jsonrpc-url", server.url()});
    ASSERT_EQ(addHelp.status, 0) << addHelp.err;
    EXPECT_NE(addHelp.out.find("Second addend."), std::string::npos) << addHelp.out;

    // Both numbers change if read as a double and printed again: 1.50 becomes 1.5, and the
    // 20-digit count keeps only about 17 digits. Finding them unchanged shows that the CLI passed
    // on the text as typed.
    RunResult call =
        run({"tool", "echo_raw", "--input", R"({"price":1.50,"count":12345678901234567890})",
             "--protocol", "mcp", "--jsonrpc-url", server.url()});
    auto doc = document(call);
    ASSERT_TRUE(doc) << call.err;
    EXPECT_EQ(*doc->find("meta")->findString("protocol"), "mcp");
    // What the server's HTTP layer read, before any JavaScript number touched it.
    std::string raw = firstText(*doc);
    EXPECT_NE(raw.find(R"("price":1.50)"), std::string::npos) << raw;
    EXPECT_NE(raw.find(R"("count":12345678901234567890)"), std::string::npos) << raw;

    RunResult slow =
        run({"tool", "slow", "--input", "{}", "--protocol", "mcp", "--jsonrpc-url", server.url()});
    ASSERT_TRUE(document(slow)) << slow.err;
    EXPECT_EQ(slow.err, "");
    EXPECT_EQ(firstText(*document(slow)), "done after 3 steps");

    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    bool stateful = script == "stateful.cjs";
    // A stateful server gave out a session, which the client ends with DELETE as its last request.
    // Without a session there is nothing to end, so the last request is a POST.
    EXPECT_EQ(*requests.back().findString("method"), stateful ? "DELETE" : "POST");
  }
}

// The tool ran and said it failed: its result on standard output, and a status of its own.
TEST_F(MCPSDK, ErrorResultIsPrintedAsAResultAndExitsTwo) {
  NodeServer server("stateful.cjs");
  RunResult r = run({"tool", "fail", "--input", R"({"reason":"because"})", "--protocol", "mcp",
                     "--jsonrpc-url", server.url()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  // document() would give nullopt here because the status is 2, so documentOf() reads the output
  // instead.
  auto doc = documentOf(r);
  ASSERT_TRUE(doc.isObject()) << r.out;
  EXPECT_FALSE(doc.find("success")->asBool());
  EXPECT_TRUE(doc.find("raw_result")->find("isError")->asBool());
  EXPECT_EQ(firstText(doc), "failed on purpose: because");
}

TEST_F(MCPSDK, TokenProtectedServer) {
  // The script is given the token as its argument, and that is the one it accepts. All three cases
  // share this server and its log.
  NodeServer server("protected.cjs", {kToken});
  struct Case {
    const char* name;
    Env env;
    bool ok;
  } cases[] = {
      {"no token", {}, false},
      {"wrong token", {{"NIMBREL_BEARER_TOKEN", "not-the-token"}}, false},
      {"token", {{"NIMBREL_BEARER_TOKEN", kToken}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run({"tool", "add", "--input", R"({"a":1,"b":2})", "--protocol", "mcp",
                       "--jsonrpc-url", server.url()},
                      c.env);
    if (c.ok) {
      auto doc = document(r);
      ASSERT_TRUE(doc) << r.err;
      EXPECT_EQ(firstText(*doc), "3");
      // An answer alone does not tell where the token came from, so the document must name the
      // environment.
      EXPECT_EQ(*doc->find("meta")->findString("token_source"), "env");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("401"), std::string::npos) << r.err;
    }
  }
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The log begins with the "no token" case, so that case must stay first in the table: the first
  // request is the one that must carry no Authorization.
  EXPECT_FALSE(requests.front().find("has_authorization")->asBool());
}

// A named server of type "sse" on the SDK's older transport: the stream's endpoint names where
// each message goes, and every answer, progress included, comes back on the stream.
TEST_F(MCPSDK, NamedServerOnTheOlderHTTPPlusSSETransport) {
  NodeServer server("legacy_sse.cjs");
  writeText(home_.file("servers.json"),
            R"({"mcpServers":{"old":{"type":"sse","url":")" + server.url() + R"("}}})");
  // The flags that choose the server and pass the token are appended to each command, so help and
  // calls take the same route.
  auto runNamed = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--servers-file", home_.file("servers.json"), "--server", "old",
                             "--bearer-token", kToken});
    return run(std::move(args));
  };
  RunResult help = runNamed({"tool", "add", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Second addend."), std::string::npos) << help.out;

  // Both tuples deduce to three const char* members. They need the same type, or the braced list
  // could not be looped over.
  for (auto [tool, input, want] : {std::tuple{"add", R"({"a":1,"b":2})", "3"},
                                   std::tuple{"slow", "{}", "done after 3 steps"}}) {
    SCOPED_TRACE(tool);
    RunResult call = runNamed({"tool", tool, "--input", input});
    auto doc = document(call);
    ASSERT_TRUE(doc) << call.err;
    EXPECT_EQ(firstText(*doc), want);
    EXPECT_EQ(*doc->find("meta")->findString("transport"), "sse");
    EXPECT_EQ(*doc->find("meta")->findString("server"), "old");
  }

  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The log covers the help run and both calls, so the rules below hold for every request of all
  // three.
  for (const auto& request : requests) {
    const std::string& method = *request.findString("method");
    const std::string& url = *request.findString("url");
    SCOPED_TRACE(method + " " + url);
    // The GET opens the stream at the configured URL, while each POST goes to the address the
    // stream announced, such as /mcp?sessionId=abc.
    if (method == "GET") {
      EXPECT_EQ(url, "/mcp");
      EXPECT_EQ(*request.find("headers")->findString("accept"), "text/event-stream");
    } else {
      EXPECT_EQ(method, "POST");  // no DELETE: the older transport ends with the stream
      EXPECT_TRUE(url.starts_with("/mcp?sessionId=")) << url;
    }
    EXPECT_TRUE(request.find("has_authorization")->asBool());
  }
}

// A kept session over HTTP answers help screens from the tool list it holds while the session's
// GET stream is open, and drops it when the server says there, unasked, that its tools changed.
TEST_F(MCPSDK, AKeptSessionHearsTheToolListChange) {
  NodeServer server("stateful.cjs", {"--growing"});
  std::filesystem::create_directories(home_.file("run"));
  std::filesystem::permissions(home_.file("run"), std::filesystem::perms::owner_all);
  const Env env = {{"XDG_RUNTIME_DIR", home_.file("run")}};
  RunResult opened =
      run({"session", "open", "grower", "--protocol", "mcp", "--jsonrpc-url", server.url()}, env);
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto help = [&] {
    RunResult r = run({"tool", "--help", "--session", "grower"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  auto lists = [&] {
    auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(), [](const base::JSONValue& r) {
      const std::string* body = r.findString("body");
      return body != nullptr && body->find(R"("tools/list")") != std::string::npos;
    });
  };
  // Once the stream is open, help screens cost the server nothing.
  EXPECT_TRUE(support::waitUntil([&] {
    const auto before = lists();
    help();
    return lists() == before;
  }));
  EXPECT_EQ(help().find("Added by grow"), std::string::npos);
  RunResult grew = run({"tool", "grow", "--session", "grower", "--input", "{}"}, env);
  ASSERT_EQ(grew.status, 0) << grew.err;
  EXPECT_TRUE(
      support::waitUntil([&] { return help().find("Added by grow") != std::string::npos; }));
  EXPECT_EQ(run({"session", "close", "grower"}, env).status, 0);
}

}  // namespace
}  // namespace nimbrel::e2e
