// Giving up a call through the built binary: Ctrl-C, SIGTERM and --timeout during a slow tool,
// on every transport; the server must learn of it, and nothing may be left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "node_server.h"
#include "support/files.h"
#include "support/polling.h"

namespace nimbrel::e2e {
namespace {

// What a server recorded of the slow call, one JSON object per entry.
std::vector<base::JSONValue> entries(const std::string& text) {
  // Text that parses whole as a JSON array gives its elements. Other text is read line by line,
  // and a line that is not JSON is dropped. A log with a single record parses whole as an object,
  // not an array, so it takes the second path too. A last line without its newline is left out, so
  // a record still being written waits for the next poll.
  std::vector<base::JSONValue> out;
  auto whole = base::parseJSON(text);
  if (whole && whole->isArray()) return whole->asArray();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (auto one = base::parseJSON(text.substr(start, end - start))) out.push_back(*one);
  }
  return out;
}

// An empty `outcome` matches the event whatever its outcome; otherwise an entry that has no
// outcome does not match.
bool hasEvent(const std::vector<base::JSONValue>& log, const std::string& event,
              const std::string& outcome = "") {
  for (const auto& entry : log) {
    const std::string* name = entry.findString("event");
    const std::string* said = entry.findString("outcome");
    if (name != nullptr && *name == event &&
        (outcome.empty() || (said != nullptr && *said == outcome))) {
      return true;
    }
  }
  return false;
}

class MCPCancel : public NodeServerTest {};

TEST_F(MCPCancel, SignalsAndTimeLimitsReachTheServer) {
  enum class how { sigint, sigterm, timeout };
  enum class server { stdio, legacyHTTP, modernHTTP, olderSSE };
  struct {
    server kind;
    how ending;
  } cases[] = {
      {server::stdio, how::sigint},       {server::stdio, how::sigterm},
      {server::stdio, how::timeout},      {server::legacyHTTP, how::sigint},
      {server::legacyHTTP, how::sigterm}, {server::legacyHTTP, how::timeout},
      {server::modernHTTP, how::sigint},  {server::modernHTTP, how::sigterm},
      {server::modernHTTP, how::timeout},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    // The trace above has already raised `row`, so the case traced as 0 logs to log-1.jsonl. A
    // file for each case keeps an earlier case's slow_started from ending this one's wait.
    const std::string logFile = home_.file("log-" + std::to_string(row) + ".jsonl");
    // At most one of these is set. Over stdio both stay null, because the CLI starts the server
    // itself, and the code below tells the cases apart by these pointers.
    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<NodeServer> node;
    // The reference SDK's SSE server has a progress tool named slow; its waiting one is wait.
    std::vector<std::string> args = {"tool", c.kind == server::olderSSE ? "wait" : "slow",
                                     "--input", R"({"ms":60000})"};
    if (c.kind == server::stdio) {
      args.insert(args.end(), {"--stdio", sandboxPath() + " --stdio --log-file " + logFile});
    } else if (c.kind == server::legacyHTTP) {
      sandbox = std::make_unique<Sandbox>(std::vector<std::string>{"--mcp", "--sse"});
      args.insert(args.end(), {"--protocol", "mcp", "--jsonrpc-url", sandbox->mcpURL()});
    } else {
      node = std::make_unique<NodeServer>(c.kind == server::olderSSE ? "sse.cjs" : "modern.cjs");
      args.insert(args.end(), {"--protocol", "mcp", "--jsonrpc-url", node->url()});
    }
    if (c.ending == how::timeout) args.insert(args.end(), {"--timeout", "2s"});
    // Reads the record afresh on each call, so it can be polled. The stdio log may not exist yet,
    // which counts as no entries.
    auto log = [&] {
      if (sandbox) return entries(sandbox->get("/_sandbox/mcp-log"));
      if (node) return node->events();
      return entries(std::filesystem::exists(logFile) ? support::readText(logFile) : "");
    };
    const std::string started = node ? "started" : "slow_started";

    RunOptions options;
    options.args = args;
    options.env = cleanEnv(home_.path());
    StartedProcess cli(cliPath(), options);
    // The call must be under way first: a signal sent earlier could end the CLI before the server
    // had anything to cancel. With --timeout the wait only proves that the call arrived.
    ASSERT_TRUE(support::waitUntil([&] { return hasEvent(log(), started); }));
    if (c.ending != how::timeout) {
      ASSERT_EQ(::kill(cli.pid(), c.ending == how::sigint ? SIGINT : SIGTERM), 0);
    }
    // The tool would run for 60 seconds, so a CLI that waited for its answer would miss this
    // 30-second deadline.
    RunResult r = cli.finish(std::chrono::seconds(30));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "");
    const std::string message = failureMessageOf(r);
    switch (c.ending) {
      case how::sigint:
        // A signal exits with 128 plus its number, as shells report it: 128 + 2 = 130 for SIGINT
        // and 128 + 15 = 143 for SIGTERM. A time limit is an ordinary failure, 1.
        EXPECT_EQ(r.status, 130);
        EXPECT_TRUE(message.starts_with("interrupted by SIGINT while waiting for MCP server"))
            << message;
        break;
      case how::sigterm:
        EXPECT_EQ(r.status, 143);
        EXPECT_TRUE(message.starts_with("interrupted by SIGTERM")) << message;
        break;
      case how::timeout:
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(message.find("2s"), std::string::npos) << message;
        break;
    }
    // The server learns it: a cancellation, or for 2026-07-28 over HTTP the closed stream.
    if (node) {
      // The CLI has already exited here and the server may write its record a moment later, so
      // this polls.
      EXPECT_TRUE(support::waitUntil([&] { return hasEvent(log(), "cancelled"); }));
    } else {
      EXPECT_TRUE(support::waitUntil([&] { return hasEvent(log(), "slow_ended", "cancelled"); }));
    }
    if (sandbox) {
      // The session is ended too.
      EXPECT_TRUE(support::waitUntil([&] {
        // The sandbox serves this case alone, so a DELETE in its request list can only come from
        // this session.
        return sandbox->get("/_sandbox/requests").find("\"DELETE\"") != std::string::npos;
      }));
    }
  }
}

}  // namespace
}  // namespace nimbrel::e2e
