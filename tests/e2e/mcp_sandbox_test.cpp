// Standard MCP through the built binary against the sandbox's MCP mode: switching from plain
// mode, the session's headers, paging, and what servers do inside event streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "harness.h"
#include "support/http_server.h"

namespace nimbrel::e2e {
namespace {

// An unusual value, so that finding it in any output can only mean that the token leaked.
// MCPSandbox::run searches both streams for it.
const std::string kToken = "pat_mcp_e2e_secret_42";

// Keeps the scheme, host and port of the gateway's URL and puts /mcp in place of its path. With
// the scheme http, "://" is at index 4 and the search for the next slash starts at 7, past the two
// slashes, so it finds the one that begins the path. Without a path the search gives npos and
// substr keeps the whole URL.
std::string mcpURL(const Sandbox& sandbox) {
  const std::string& gateway = sandbox.gatewayURL();
  return gateway.substr(0, gateway.find('/', gateway.find("://") + 3)) + "/mcp";
}

// What reached the MCP endpoint, in order.
std::vector<base::JSONValue> received(const Sandbox& sandbox) {
  auto all = base::parseJSON(sandbox.get("/_sandbox/requests"), {.keepNumberText = true});
  std::vector<base::JSONValue> out;
  // A log that cannot be read gives an empty list. The callers then fail when they compare the
  // trace or, like the session test, stop before they index into it.
  if (!all || !all->isArray()) return out;
  for (const auto& r : all->asArray()) {
    // The log may hold requests for other paths, which would upset the traces.
    if (*r.findString("path") == "/mcp") out.push_back(r);
  }
  return out;
}

// Null means that the header was not sent, and the tests for absence rely on that. Names are
// passed in lower case, as they stand in the log.
const std::string* header(const base::JSONValue& request, std::string_view name) {
  return request.find("headers")->findString(name);
}

// One word per request: the JSON-RPC method, "reply" for an answer to the server's request,
// or the HTTP method of a DELETE or GET.
std::vector<std::string> trace(const std::vector<base::JSONValue>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (*r.findString("method") == "DELETE" || *r.findString("method") == "GET") {
      out.push_back(*r.findString("method"));
      continue;
    }
    auto body = base::parseJSON(*r.findString("body"));
    // An answer to the server carries a result or an error but no method, which is how it is told
    // from a call. A body that is not JSON ends up as "reply" too.
    const std::string* method = body ? body->findString("method") : nullptr;
    out.push_back(method != nullptr ? *method : "reply");
  }
  return out;
}

long countOf(const std::vector<std::string>& words, const std::string& word) {
  return std::count(words.begin(), words.end(), word);
}

// The 2026-07-28 probe first: the sandbox speaks only the initialize-based revisions.
const std::vector<std::string> kOneCall = {"server/discover", "initialize",
                                           "notifications/initialized", "tools/call", "DELETE"};
// A result without structuredContent is checked against the tool's outputSchema, which only the
// tool list tells.
const std::vector<std::string> kOneCallChecked = {
    "server/discover", "initialize", "notifications/initialized",
    "tools/call",      "tools/list", "DELETE"};

// The home folder lasts for one test, so settings written there by one test are not seen by
// another.
class MCPSandbox : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const Env& extra = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = cleanEnv(home_.path());
    // Applied after the clean environment, so a variable given by a test wins over a default of
    // the same name.
    for (const auto& [k, v] : extra) options.env[k] = v;
    // Shorter than the 30 s for which the tool "linger" keeps its stream open. A client that
    // waited for the end of that stream would run into this deadline and fail the timedOut check.
    options.deadline = std::chrono::milliseconds(20000);
    RunResult result = runCLI(options);
    EXPECT_FALSE(result.timedOut);
    // Checked on each run, also when it fails, since error messages are a likely place for a token
    // to slip out.
    EXPECT_EQ(result.out.find(kToken), std::string::npos);
    EXPECT_EQ(result.err.find(kToken), std::string::npos);
    return result;
  }

  // Empty unless the run ended with status 0 and printed a JSON object, so one ASSERT in the
  // caller covers all three conditions. Number text is kept as it was printed.
  static std::optional<base::JSONValue> document(const RunResult& r) {
    auto doc = base::parseJSON(r.out, {.keepNumberText = true});
    if (r.status != 0 || !doc || !doc->isObject()) return std::nullopt;
    return *doc;
  }

  // Stdout is not checked here, unlike in the helper of the same name in the resources test.
  static std::string failure(const RunResult& r) {
    EXPECT_EQ(r.status, 1);
    return failureMessageOf(r);
  }

  TempDir home_;
};

TEST_F(MCPSandbox, AutoSwitchesOnlyOnTheSessionAndAcceptErrors) {
  // The first four cases get replies that mean "this is an MCP server" and must switch. The fifth
  // is a 400 with an unrelated message, which must not. The last two choose plain mode, by flag
  // and by variable, and stay there although the server would accept a switch; the blanks around
  // the variable's value are ignored.
  struct Case {
    const char* name;
    std::vector<std::string> sandboxArgs;
    std::vector<std::string> cliArgs;
    Env env;
    bool switched;  // false: the first reply is reported as it is
  } cases[] = {
      {"406 without both types", {"--mcp"}, {}, {}, true},
      {"not initialized", {"--mcp", "--no-accept-check"}, {}, {}, true},
      {"session header required",
       {"--mcp", "--no-accept-check", "--missing-session-message",
        "Bad Request: Mcp-Session-Id header is required"},
       {},
       {},
       true},
      {"no valid session id",
       {"--mcp", "--no-accept-check", "--missing-session-message",
        "Bad Request: No valid session ID provided"},
       {},
       {},
       true},
      {"another 400",
       {"--mcp", "--no-accept-check", "--missing-session-message", "Bad Request: quota exceeded"},
       {},
       {},
       false},
      {"plain chosen by flag", {"--mcp"}, {"--protocol", "plain"}, {}, false},
      {"plain chosen by variable", {"--mcp"}, {}, {{"NIMBREL_PROTOCOL", " plain "}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so that its log holds the requests of this case alone.
    Sandbox sandbox(c.sandboxArgs);
    std::vector<std::string> args = {"tool",          "echo",
                                     "--input",       R"({"message":"hi","ratio":1.50})",
                                     "--jsonrpc-url", mcpURL(sandbox)};
    args.insert(args.end(), c.cliArgs.begin(), c.cliArgs.end());
    Env env = c.env;
    env["NIMBREL_BEARER_TOKEN"] = kToken;
    RunResult r = run(args, env);
    auto words = trace(received(sandbox));
    if (!c.switched) {
      // "HTTP 40" fits both the 406 and the 400 that these cases can get. The trace then shows
      // that nothing was sent after the refused call.
      EXPECT_NE(failure(r).find("HTTP 40"), std::string::npos) << r.err;
      EXPECT_EQ(words, std::vector<std::string>{"tools/call"});
      continue;
    }
    auto doc = document(r);
    ASSERT_TRUE(doc) << r.err;
    EXPECT_EQ(r.err, "");  // the switch is told only on a terminal
    EXPECT_EQ(*doc->find("meta")->findString("protocol"), "mcp");
    EXPECT_EQ(*doc->find("data")->findString("message"), "hi");
    // The refused plain call comes first and a complete MCP session follows, so six requests are
    // expected: one and then the five of kOneCall.
    std::vector<std::string> want = {"tools/call"};
    want.insert(want.end(), kOneCall.begin(), kOneCall.end());
    EXPECT_EQ(words, want);
  }
}

// The switch reads the reply's status, not the message: a URL that redirects to the server
// (so that the failure would name another URL) still switches.
TEST_F(MCPSandbox, AutoSwitchesBehindARedirect) {
  Sandbox sandbox({"--mcp"});
  support::HTTPServer redirector;
  const std::string target = mcpURL(sandbox);
  // 307 makes the client repeat the same method and body at the new address, so a POST arrives as
  // a POST with its JSON intact.
  redirector->Post("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", target);
  });
  // The session is closed with a DELETE to the same URL, which needs a route of its own.
  redirector->Delete("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", target);
  });
  redirector.start();
  RunResult r = run(
      {"tool", "echo", "--input", R"({"message":"hi"})", "--jsonrpc-url", redirector.url("/moved")},
      {{"NIMBREL_BEARER_TOKEN", kToken}});
  auto doc = document(r);
  ASSERT_TRUE(doc) << r.err;
  EXPECT_EQ(*doc->find("meta")->findString("protocol"), "mcp");
  // The first request to arrive is the plain call, so the redirect was followed before the switch
  // was made. The document's protocol shows that the answer came through MCP.
  EXPECT_EQ(trace(received(sandbox)).front(), "tools/call");
}

TEST_F(MCPSandbox, SessionHeadersAndRequestShape) {
  // The server may answer in plain JSON or as an event stream. The requests must look the same in
  // both cases, so the checks below do not depend on the form.
  for (std::string replies : {"json", "sse"}) {
    SCOPED_TRACE(replies);
    std::vector<std::string> sandboxArgs = {"--mcp"};
    if (replies == "sse") sandboxArgs.push_back("--sse");
    Sandbox sandbox(sandboxArgs);
    RunResult r = run(
        {"tool", "echo", "--input", R"({"message":"x","count":12345678901234567890,"ratio":1.50})",
         "--jsonrpc-url", mcpURL(sandbox)},
        {{"NIMBREL_PROTOCOL", "mcp"}});
    ASSERT_TRUE(document(r)) << r.err;
    auto requests = received(sandbox);
    // ASSERT, because the lines below index into the list: 0 is the probe, 1 initialize, 2 the
    // initialized notification and 3 the tool call.
    ASSERT_EQ(trace(requests), kOneCall);

    // The probe carries its revision in the headers and in _meta, and no session.
    const auto& probe = requests[0];
    EXPECT_EQ(*header(probe, "mcp-protocol-version"), "2026-07-28");
    EXPECT_EQ(*header(probe, "mcp-method"), "server/discover");
    EXPECT_EQ(header(probe, "mcp-session-id"), nullptr);
    auto probeBody = base::parseJSON(*probe.findString("body"));
    ASSERT_TRUE(probeBody);
    const auto* meta = probeBody->find("params")->find("_meta");
    EXPECT_EQ(*meta->findString("io.modelcontextprotocol/protocolVersion"), "2026-07-28");
    EXPECT_EQ(base::writeCompactJSON(*meta->find("io.modelcontextprotocol/clientCapabilities")),
              "{}");

    const auto& init = requests[1];
    // The session id is handed out in the reply to this request and the version is agreed there,
    // so neither header can be sent yet. The version offered is in the body instead.
    EXPECT_EQ(header(init, "mcp-session-id"), nullptr);
    EXPECT_EQ(header(init, "mcp-protocol-version"), nullptr);
    auto initBody = base::parseJSON(*init.findString("body"));
    ASSERT_TRUE(initBody);
    const auto* params = initBody->find("params");
    EXPECT_EQ(*params->findString("protocolVersion"), "2025-11-25");
    EXPECT_EQ(base::writeCompactJSON(*params->find("capabilities")), "{}");
    EXPECT_EQ(*params->find("clientInfo")->findString("name"), "nimbrel-cli");

    // The first request after initialize sets the session id that the remaining ones, the DELETE
    // included, must repeat.
    const std::string* session = header(requests[2], "mcp-session-id");
    ASSERT_NE(session, nullptr);
    std::vector<std::string> ids;
    for (const auto& request : requests) {
      EXPECT_FALSE(request.find("has_authorization")->asBool());  // no token was found
      if (*request.findString("method") == "POST") {
        const std::string* accept = header(request, "accept");
        ASSERT_NE(accept, nullptr);
        EXPECT_NE(accept->find("application/json"), std::string::npos);
        EXPECT_NE(accept->find("text/event-stream"), std::string::npos);
        EXPECT_EQ(*header(request, "content-type"), "application/json");
        auto body = base::parseJSON(*request.findString("body"));
        // Notifications have no id and are passed over. The ids are kept as JSON text, so the
        // number 1 and the string "1" would count as different.
        if (const auto* id = body->find("id")) ids.push_back(base::writeCompactJSON(*id));
      }
      // Compares addresses, to tell whether this is the very element that init or probe refers to.
      // It works because the loop goes by reference; with copies it would never match, and the
      // header checks below would dereference null.
      if (&request == &init || &request == &probe) continue;
      EXPECT_EQ(*header(request, "mcp-session-id"), *session);
      EXPECT_EQ(*header(request, "mcp-protocol-version"), "2025-11-25");
    }
    std::sort(ids.begin(), ids.end());
    // Equal ids are neighbours after sorting, so adjacent_find returns the end only when none
    // repeats.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "request ids repeat";

    // Typed numbers reach the server as typed.
    const std::string& call = *requests[3].findString("body");
    EXPECT_NE(call.find(R"("ratio":1.50)"), std::string::npos) << call;
    EXPECT_NE(call.find(R"("count":12345678901234567890)"), std::string::npos) << call;
  }
}

TEST_F(MCPSandbox, ToolListIsPaged) {
  Sandbox paged({"--mcp", "--page-size", "4"});
  RunResult r = run({"tool", "--help", "--protocol", "mcp", "--jsonrpc-url", mcpURL(paged)});
  ASSERT_EQ(r.status, 0) << r.err;
  // The last tools of the last page: the built-in ones come first.
  for (const char* name : {"echo", "blob", "progress", "linger", "expire"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  }
  auto requests = received(paged);
  std::vector<std::string> cursors;
  for (const auto& request : requests) {
    auto body = base::parseJSON(*request.findString("body"));
    // The DELETE has no JSON-RPC body, and other methods have no cursor of interest here.
    if (!body || body->findString("method") == nullptr ||
        *body->findString("method") != "tools/list") {
      continue;
    }
    // The first request of a list has no cursor and is noted as "-", so a cursor sent too early
    // would show.
    const auto* cursor =
        body->find("params") ? body->find("params")->findString("cursor") : nullptr;
    cursors.push_back(cursor ? *cursor : "-");
  }
  // Each cursor must be sent once and in order. Five pages of up to 4 tools have room for 20, so a
  // sandbox with more tools than that needs a longer list here.
  EXPECT_EQ(cursors, (std::vector<std::string>{"-", "page-1", "page-2", "page-3", "page-4"}));
  EXPECT_EQ(trace(requests).back(), "DELETE");

  Sandbox repeating({"--mcp", "--page-size", "4", "--repeat-cursor"});
  r = run({"tool", "echo", "--help", "--protocol", "mcp", "--jsonrpc-url", mcpURL(repeating)});
  // The two streams are joined because the test asks only that the problem is mentioned, not
  // where.
  std::string shown = r.out + r.err;
  EXPECT_NE(shown.find("cursor"), std::string::npos) << shown;
  auto words = trace(received(repeating));
  // The first request brings the cursor "page-1". The second sends it and gets "page-1" again,
  // which ends the listing. The session is still closed afterwards.
  EXPECT_EQ(countOf(words, "tools/list"), 2);  // stops at the first repeat
  EXPECT_EQ(words.back(), "DELETE");
}

TEST_F(MCPSandbox, EventStreams) {
  Sandbox sandbox({"--mcp", "--sse"});
  std::string url = mcpURL(sandbox);
  // For ping and sample the server sends a request of its own within the stream, and the client's
  // answer shows in the trace as "reply". Results without structuredContent, as from progress and
  // linger, cost an extra tools/list for the schema check.
  struct Case {
    const char* tool;
    const char* input;
    std::string wantRaw;    // compact raw_result member that must be present, if any
    std::string wantError;  // part of the failure message
    std::vector<std::string> wantTrace;
  } cases[] = {
      {"echo", R"({"message":"priming event and comment skipped"})", "", "", kOneCall},
      {"split", R"({"n":7,"s":"a\nb"})", R"("structuredContent":{"n":7,"s":"a\nb"})", "", kOneCall},
      {"progress", "{}", R"("text":"done after 3 steps")", "", kOneCallChecked},
      {"ping",
       "{}",
       R"("reply":{"id":1000,"jsonrpc":"2.0","result":{}})",
       "",
       {"server/discover", "initialize", "notifications/initialized", "tools/call", "reply",
        "DELETE"}},
      {"sample",
       "{}",
       R"("code":-32601)",
       "",
       {"server/discover", "initialize", "notifications/initialized", "tools/call", "reply",
        "DELETE"}},
      // Its stream ends after the priming event; the resumption is refused.
      {"cut",
       "{}",
       "",
       "resuming the event stream from " + url + ": HTTP 400",
       {"server/discover", "initialize", "notifications/initialized", "tools/call", "GET",
        "DELETE"}},
      // Answered, then the stream stays open for 30 s: the call must not wait for it.
      {"linger", "{}", R"("text":"answered; the stream stays open")", "", kOneCallChecked},
  };
  // The cases share one sandbox whose log keeps growing, so this counts the entries already
  // checked. After the first case, with its five requests, the second starts at index 5.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    RunResult r =
        run({"tool", c.tool, "--input", c.input, "--protocol", "mcp", "--jsonrpc-url", url});
    auto all = received(sandbox);
    std::vector<base::JSONValue> mine(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    // Compared before the outcome, so that the failing case is held to its trace as well,
    // including the DELETE that closes the session after the error.
    EXPECT_EQ(trace(mine), c.wantTrace);
    if (!c.wantError.empty()) {
      EXPECT_NE(failure(r).find(c.wantError), std::string::npos) << r.err;
      continue;
    }
    auto doc = document(r);
    ASSERT_TRUE(doc) << r.err;
    EXPECT_EQ(r.err, "");  // progress and log messages only on a terminal
    std::string raw = base::writeCompactJSON(*doc->find("raw_result"));
    if (!c.wantRaw.empty()) {
      EXPECT_NE(raw.find(c.wantRaw), std::string::npos) << raw;
    }
  }
}

TEST_F(MCPSandbox, ExpiredSessionIsRenewedOnce) {
  // How many calls in a row find their session expired, and whether the run gets through in spite
  // of it.
  struct Case {
    int times;
    bool ok;
  } cases[] = {{1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times);
    Sandbox sandbox({"--mcp", "--sse"});
    RunResult r = run({"tool", "expire", "--input", "{\"times\":" + std::to_string(c.times) + "}",
                       "--protocol", "mcp", "--jsonrpc-url", mcpURL(sandbox)});
    auto words = trace(received(sandbox));
    // The totals are the same in both cases. With times 1, the first call fails, a new session is
    // opened and the second call succeeds. With times 2, the second call fails as well and the
    // client gives up instead of opening a third session.
    EXPECT_EQ(countOf(words, "initialize"), 2);
    EXPECT_EQ(countOf(words, "tools/call"), 2);
    if (c.ok) {
      auto doc = document(r);
      ASSERT_TRUE(doc) << r.err;
      EXPECT_NE(base::writeCompactJSON(*doc).find("session renewed"), std::string::npos);
      EXPECT_EQ(words.back(), "DELETE");
    } else {
      EXPECT_NE(failure(r).find("404"), std::string::npos) << r.err;
    }
  }
}

TEST_F(MCPSandbox, UnknownProtocolVersionFails) {
  Sandbox sandbox({"--mcp", "--protocol-version", "2099-01-01"});
  RunResult r = run({"tool", "echo", "--input", R"({"message":"x"})", "--protocol", "mcp",
                     "--jsonrpc-url", mcpURL(sandbox)});
  EXPECT_NE(failure(r).find("2099-01-01"), std::string::npos) << r.err;
  // The server answers initialize with a version the client does not know. The client must stop
  // there, before the tool runs, and name that version in its message.
  EXPECT_EQ(countOf(trace(received(sandbox)), "tools/call"), 0);
}

// The settings file's PAT belongs to the gateway: after the automatic switch it is not sent
// into the MCP session; a token the user gave for this URL is.
TEST_F(MCPSandbox, AfterTheSwitchOnlyATokenGivenForTheURLIsSent) {
  // Differs from kToken, so the check in run() does not cover it and the loop below searches the
  // output itself.
  const std::string canary = "pat_settings_canary_5521";
  const std::string settings = home_.path() + "/.quib-agent/parley-media/settings.json";
  // The home folder starts without these directories, and writing the file needs them to exist.
  std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
  writeText(settings, R"({"oauth":{"pat_token":")" + canary + R"("}})");
  struct {
    const char* name;
    std::vector<std::string> flags;
    Env env;
    bool switched;  // the gateway's request went first, with what its search found
    bool sentInSession;
  } cases[] = {
      {"settings-file PAT", {}, {}, true, false},
      {"token from a variable", {}, {{"NIMBREL_BEARER_TOKEN", kToken}}, true, true},
      {"--protocol mcp with the settings-file PAT", {"--protocol", "mcp"}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox({"--mcp"});
    std::vector<std::string> args = {
        "tool", "echo", "--input", R"({"message":"hi"})", "--jsonrpc-url", mcpURL(sandbox)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args, c.env);
    EXPECT_EQ(r.out.find(canary), std::string::npos);
    EXPECT_EQ(r.err.find(canary), std::string::npos);
    ASSERT_TRUE(document(r)) << r.err;
    auto requests = received(sandbox);
    std::size_t first = 0;
    if (c.switched) {
      ASSERT_EQ(trace(requests).front(), "tools/call");  // the gateway's request
      // The settings file's PAT may go to the gateway. This shows that the token was found and
      // used, so its absence from the later requests is a choice and not a failed lookup.
      EXPECT_TRUE(requests.front().find("has_authorization")->asBool());
      first = 1;
    }
    // After a switch the check starts at 1, past the gateway's request. With --protocol mcp there
    // is no such request, so it starts at 0 and the probe is covered as well. The log tells only
    // whether an Authorization header came, not what it held.
    for (std::size_t i = first; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].find("has_authorization")->asBool(), c.sentInSession) << i;
    }
  }
}

// A stream the server closes before the response is resumed: GET with the last event id, not
// before the server's retry time, a bounded number of times; a server that cannot resume
// fails the call as before.
TEST_F(MCPSandbox, ClosedStreamsAreResumed) {
  struct {
    const char* name;
    // The order matters: the loop below looks for --retry-ms at index 2 and its value at index 3.
    std::vector<std::string> sandboxArgs;
    std::string wantError;  // "" for a call that succeeds
    // One GET is enough when the stream resumes, and also when the server refuses it. When each
    // resumed stream is cut again, the client stops after three.
    long wantGets;
  } cases[] = {
      {"resumed", {"--cut-stream-after", "3", "--retry-ms", "300"}, "", 1},
      {"cut every time",
       {"--cut-stream-after", "2", "--retry-ms", "100", "--cut-resumed"},
       "ended without the response to tools/call; 3 reconnections in a row brought nothing",
       3},
      {"no resumption",
       {"--cut-stream-after", "2", "--no-get"},
       "ended without the response to tools/call",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mcp", "--sse"};
    args.insert(args.end(), c.sandboxArgs.begin(), c.sandboxArgs.end());
    Sandbox sandbox(args);
    RunResult r = run({"tool", "echo", "--input", R"({"message":"hi"})", "--protocol", "mcp",
                       "--jsonrpc-url", mcpURL(sandbox)});
    if (c.wantError.empty()) {
      auto doc = document(r);
      ASSERT_TRUE(doc) << r.err;
      EXPECT_EQ(*doc->find("data")->findString("message"), "hi");
    } else {
      EXPECT_NE(failure(r).find(c.wantError), std::string::npos) << r.err;
    }
    // This log records events of the session, with the time since a cut, which the list of
    // requests used elsewhere is not read for.
    auto log = base::parseJSON(sandbox.get("/_sandbox/mcp-log"));
    ASSERT_TRUE(log && log->isArray());
    std::string cutAt;
    long gets = 0;
    for (const auto& entry : log->asArray()) {
      const std::string event = *entry.findString("event");
      // Only the first cut is kept. It comes before the first GET in the log, so the id is known
      // by the time it is compared.
      if (event == "stream_cut" && cutAt.empty()) cutAt = *entry.findString("last_event_id");
      if (event != "get") continue;
      ++gets;
      if (gets == 1) {
        // Resuming from another id would lose events or bring some of them twice. Later GETs are
        // only counted and timed.
        EXPECT_EQ(*entry.findString("last_event_id"), cutAt);
      }
      // Never sooner than the server asked.
      const base::JSONValue* waited = entry.find("ms_after_cut");
      // The wait is compared only when the log has a number for it and the case sets a retry time.
      // Index 3 is read only after index 2 has proved to be --retry-ms, as the last case has just
      // three arguments.
      if (waited != nullptr && waited->isNumber() && !c.sandboxArgs.empty() &&
          c.sandboxArgs[2] == "--retry-ms") {
        // A lower bound alone, 300 or 100 ms, as a slow machine may add any amount to the wait.
        EXPECT_GE(waited->asNumber(), std::stod(c.sandboxArgs[3]));
      }
    }
    EXPECT_EQ(gets, c.wantGets);
  }
}

}  // namespace
}  // namespace nimbrel::e2e
