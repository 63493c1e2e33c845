// Every MCP era through the built binary: 2026-07-28 servers (modern-only and dual-era, on the
// SDK's 2.x line) and initialize-based ones, over HTTP and stdio.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "node_server.h"

namespace nimbrel::e2e {
namespace {

// Adds to the shared fixture a way to build the command line of a stdio server, for --stdio or for
// use inside a longer shell command.
class MCPEras : public NodeServerTest {
 protected:
  std::string node(const std::string& script, const std::string& args = "") const {
    return findNode() + " " + serverScript(script) + (args.empty() ? "" : " " + args);
  }
};

// The revision a run reports in its result's meta. A failed run gives "failed: " and its standard
// error instead, which equals no revision, so one comparison checks success and revision together
// and prints the cause when it fails. A successful document must have a meta object.
std::string spoken(const RunResult& r) {
  auto doc = base::parseJSON(r.out);
  if (r.status != 0 || !doc || !doc->isObject()) return "failed: " + r.err;
  const std::string* version = doc->find("meta")->findString("protocol_version");
  return version != nullptr ? *version : "none";
}

// Names a recorded request by the JSON-RPC method in its body, or by its HTTP method when the body
// has none: a POST that calls a tool gives "tools/call", the end of a session gives "DELETE". Each
// record must have both strings, body and method, as they are read unchecked.
std::string methodOf(const base::JSONValue& request) {
  auto body = base::parseJSON(*request.findString("body"));
  const std::string* method = body && body->isObject() ? body->findString("method") : nullptr;
  if (method != nullptr) return *method;
  return *request.findString("method");  // DELETE, GET
}

// Gives nullptr when the header was not sent, which is how a missing session id is checked. The
// tests pass names in lower case.
const std::string* header(const base::JSONValue& request, const std::string& name) {
  return request.find("headers")->findString(name);
}

// Each row runs one tool call and compares the full list of methods the server received, in order,
// so an extra, missing or repeated request fails the row. Unpinned runs start with server/discover
// and fall back to initialize; a pinned older revision goes straight to initialize. DELETE is
// expected only from stateful.cjs, which has sessions to end.
TEST_F(MCPEras, OverHTTPTheNewestRevisionFirstThenInitialize) {
  struct {
    const char* name;
    const char* script;
    std::vector<std::string> serverArgs;
    std::vector<std::string> cliArgs;
    std::string want;  // the revision spoken
    std::vector<std::string> wantMethods;
  } cases[] = {
      // A text-only result makes the client read the tool list for an outputSchema.
      {"modern-only",
       "modern.cjs",
       {"--legacy", "reject"},
       {},
       "2026-07-28",
       {"server/discover", "tools/call", "tools/list"}},
      {"dual-era",
       "modern.cjs",
       {},
       {},
       "2026-07-28",
       {"server/discover", "tools/call", "tools/list"}},
      {"initialize-based",
       "stateful.cjs",
       {},
       {},
       "2025-11-25",
       {"server/discover", "initialize", "notifications/initialized", "tools/call", "tools/list",
        "DELETE"}},
      // The 2.x line serves the older revisions without sessions.
      {"dual-era pinned to 2025-11-25",
       "modern.cjs",
       {},
       {"--protocol-version", "2025-11-25"},
       "2025-11-25",
       {"initialize", "notifications/initialized", "tools/call", "tools/list"}},
      {"initialize-based pinned to 2025-06-18",
       "stateful.cjs",
       {},
       {"--protocol-version", "2025-06-18"},
       "2025-06-18",
       {"initialize", "notifications/initialized", "tools/call", "tools/list", "DELETE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so its request list holds this run's requests and no others.
    NodeServer server(c.script, c.serverArgs);
    const bool modern = c.want == "2026-07-28";
    // The two scripts offer different tools: greet on modern.cjs, add on stateful.cjs.
    const bool ours = std::string(c.script) == "modern.cjs";
    std::vector<std::string> args = {
        "tool",          ours ? "greet" : "add",
        "--input",       ours ? R"({"name":"Ada"})" : R"({"a":2,"b":3})",
        "--protocol",    "mcp",
        "--jsonrpc-url", server.url()};
    args.insert(args.end(), c.cliArgs.begin(), c.cliArgs.end());
    RunResult r = run(args);
    EXPECT_EQ(spoken(r), c.want);
    std::vector<std::string> methods;
    auto requests = server.requests();
    for (const auto& request : requests) methods.push_back(methodOf(request));
    EXPECT_EQ(methods, c.wantMethods);
    // The header and _meta checks below hold for 2026-07-28 alone; the older revisions are judged
    // by their method list.
    if (!modern) continue;
    // No session: each request names its revision, method and tool in headers and _meta.
    const auto& call = requests.at(1);
    // The call is the second request in both modern rows, after server/discover.
    EXPECT_EQ(*header(call, "mcp-protocol-version"), "2026-07-28");
    EXPECT_EQ(*header(call, "mcp-method"), "tools/call");
    EXPECT_EQ(*header(call, "mcp-name"), "greet");
    EXPECT_EQ(header(call, "mcp-session-id"), nullptr);
    // The revision is stated twice, in a header and in the body's _meta, and both must agree.
    auto body = base::parseJSON(*call.findString("body"));
    const auto* meta = body->find("params")->find("_meta");
    EXPECT_EQ(*meta->findString("io.modelcontextprotocol/protocolVersion"), "2026-07-28");
    EXPECT_EQ(*meta->find("io.modelcontextprotocol/clientInfo")->findString("name"), "nimbrel-cli");
  }
}

// Servers of the older HTTP+SSE transport refuse the POSTs; the client then GETs the URL for
// the event stream, and remembers it for the rest of the command.
TEST_F(MCPEras, OlderHTTPPlusSSEServersAreReachedByFallback) {
  struct {
    const char* script;
    std::string tool;
    std::string input;
    std::string want;
  } cases[] = {
      {"sse.cjs", "add", R"({"a":2,"b":3})", "5"},
      {"everything-sse.cjs", "echo", R"({"message":"hi"})", "Echo: hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    NodeServer server(c.script);
    RunResult r = run(
        {"tool", c.tool, "--input", c.input, "--protocol", "mcp", "--jsonrpc-url", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    base::JSONValue doc = documentOf(r);
    EXPECT_EQ(firstContentText(doc), c.want);
    // Transport and revision are reported apart: the stream is the older kind, yet the revision
    // spoken is still 2025-11-25.
    EXPECT_EQ(*doc.find("meta")->findString("transport"), "sse");
    EXPECT_EQ(*doc.find("meta")->findString("protocol_version"), "2025-11-25");
  }
}

// The reference SDK's own polling: the call's stream closes after its priming event and the
// answer comes on the GET that resumes it.
TEST_F(MCPEras, TheReferenceServersClosedStreamIsResumed) {
  NodeServer server("resumable.cjs", {"--retry", "200"});
  RunResult r = run({"tool", "poll", "--input", R"({"ms":300,"notes":2})", "--protocol", "mcp",
                     "--jsonrpc-url", server.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(firstContentText(documentOf(r)).find("answered"), std::string::npos) << r.out;
  // Counts the GETs. None would mean that the answer came on the call's own stream, and more than
  // one that the client reopened the stream again. Each must carry last-event-id, which tells the
  // server where to resume.
  int resumed = 0;
  for (const auto& request : server.requests()) {
    if (*request.findString("method") != "GET") continue;
    ++resumed;
    EXPECT_NE(header(request, "last-event-id"), nullptr);
  }
  EXPECT_EQ(resumed, 1);
}

// Two refusals from different places. The first revision is one the CLI knows but this server
// rejects, so the server's JSON-RPC code must reach the user. The second is not a known revision,
// so the message is about the flag itself.
TEST_F(MCPEras, AServerWithoutTheAskedRevisionFailsClearly) {
  NodeServer modernOnly("modern.cjs", {"--legacy", "reject"});
  RunResult r = run({"tool", "greet", "--input", "{}", "--protocol", "mcp", "--jsonrpc-url",
                     modernOnly.url(), "--protocol-version", "2025-11-25"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(failureMessageOf(r).find("-32022"), std::string::npos) << r.err;

  // The whole message is compared, including the list of revisions, so a change to the supported
  // ones must be made here too.
  RunResult bad = run({"tool", "greet", "--input", "{}", "--protocol-version", "2024-01-01",
                       "--jsonrpc-url", modernOnly.url()});
  EXPECT_EQ(failureMessageOf(bad),
            "invalid --protocol-version \"2024-01-01\": use 2026-07-28, 2025-11-25, 2025-06-18, "
            "2025-03-26 or 2024-11-05");
}

// The strict server is a shell wrapper. It reads one line, exits with 3 unless that line contains
// "initialize" in double quotes, and otherwise prints the line again ahead of the remaining input,
// so stdio.cjs misses nothing. The '\'' sequences put single quotes inside the sh -c argument,
// which keeps the double quotes literal. A client that probes with server/discover loses this
// process, and must start the command again to reach 2025-11-25.
TEST_F(MCPEras, OverStdioADiscoverProbeThenInitialize) {
  // Stops at once when its first message is not initialize, as some older servers do.
  const std::string strict =
      "sh -c 'IFS= read -r first; case \"$first\" in *'\\''\"initialize\"'\\''*) ;; *) exit 3;; "
      "esac; { printf \"%s\\n\" \"$first\"; cat; } | " +
      node("stdio.cjs") + "'";
  struct {
    const char* name;
    std::string command;
    std::string tool;
    std::string input;
    std::string want;
  } cases[] = {
      {"modern-only", node("modern.cjs", "--stdio --legacy reject"), "greet", R"({"name":"A"})",
       "2026-07-28"},
      {"dual-era", node("modern.cjs", "--stdio"), "greet", R"({"name":"A"})", "2026-07-28"},
      {"initialize-based", node("stdio.cjs"), "add", R"({"a":1,"b":2})", "2025-11-25"},
      {"gone after an unknown first request", strict, "add", R"({"a":1,"b":2})", "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run({"tool", c.tool, "--input", c.input, "--stdio", c.command});
    EXPECT_EQ(spoken(r), c.want);
  }
}

// The server's questions: answered by policy in every era, never left to hang.
TEST_F(MCPEras, QuestionsAreAnsweredByTheChosenPolicy) {
  // Both HTTP servers are shared by the rows that use them; the stdio row starts its own.
  NodeServer modern("modern.cjs");
  Sandbox sandbox({"--mcp", "--sse"});
  const std::string legacyStdio = node("modern.cjs", "--stdio");
  // A policy comes from a flag or from the environment. Under "defaults" a question is accepted
  // with its default values, but declined when a required field has none, as in the last row. In
  // the modern rows `times` sets how often the server asks: 2 ends in round 2, while 6 goes beyond
  // the 5 rounds the client will answer and fails.
  struct {
    const char* name;
    std::vector<std::string> target;
    std::string tool;
    std::string input;
    std::vector<std::string> flags;
    Env env;
    std::string want;  // the result's first text, or the failure's
  } cases[] = {
      {"2026-07-28, no policy",
       {"--jsonrpc-url", modern.url()},
       "confirm",
       R"({"times":2})",
       {},
       {},
       "needs client capabilities this program did not declare (elicitation): JSON-RPC error "
       "-32021"},
      {"2026-07-28, defaults",
       {"--jsonrpc-url", modern.url()},
       "confirm",
       R"({"times":2})",
       {"--elicitation", "defaults"},
       {},
       R"(accept {"answer":"yes"} in round 2)"},
      {"2026-07-28, decline from the variable",
       {"--jsonrpc-url", modern.url()},
       "confirm",
       R"({"times":2})",
       {},
       {{"NIMBREL_ELICITATION", "decline"}},
       "decline in round 2"},
      {"2026-07-28, asked six times",
       {"--jsonrpc-url", modern.url()},
       "confirm",
       R"({"times":6})",
       {"--elicitation", "defaults"},
       {},
       "still asks questions after 5 rounds of answers"},
      {"2025-11-25 over stdio",
       {"--stdio", legacyStdio, "--protocol-version", "2025-11-25"},
       "confirm",
       "{}",
       {"--elicitation", "defaults"},
       {},
       R"(accept {"answer":"yes"} in round 1)"},
      {"2025-11-25 on a POST stream",
       {"--jsonrpc-url", sandbox.mcpURL()},
       "ask",
       "{}",
       {"--elicitation", "defaults"},
       {},
       R"({"action":"accept","content":{"answer":"yes"}})"},
      {"2025-11-25 on the session's GET stream",
       {"--jsonrpc-url", sandbox.mcpURL()},
       "ask",
       R"({"stream":"get"})",
       {"--elicitation", "decline"},
       {},
       R"({"action":"decline"})"},
      {"a required field without a default",
       {"--jsonrpc-url", sandbox.mcpURL()},
       "ask",
       R"({"need_name":true})",
       {"--elicitation", "defaults"},
       {},
       R"({"action":"decline"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"tool", c.tool, "--input", c.input, "--protocol", "mcp"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args, c.env);
    // The exit status is not checked by itself. A row that fails when it should succeed, or the
    // reverse, shows the wrong text and does not match.
    std::string shown = r.status == 0 ? firstContentText(documentOf(r)) : failureMessageOf(r);
    EXPECT_NE(shown.find(c.want), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace nimbrel::e2e
