// The session's behaviour over an in-memory transport: no sockets, no processes.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/version.h"
#include "mcp/fake_transport.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace nimbrel::mcp {
namespace {

// An answer to initialize with the version a test wants. It has no capabilities member, which the
// session has to accept.
std::string initialized(const std::string& version = "2025-06-18") {
  return R"({"jsonrpc":"2.0","id":@ID,"result":{"protocolVersion":")" + version +
         R"(","serverInfo":{"name":"s","version":"1"}}})";
}

// One request to the fake server brings back several messages, which the session must work through
// in order until its own response arrives, answering the server's requests on the way.
TEST(MCPSessionOverTransport, HandshakeThenServerTrafficThenOurAnswer) {
  // Declared outside the block because most checks run after the session, and the transport it
  // owns, are gone.
  fakeTransport::record seen;
  std::vector<std::string> notices;
  {
    mcpSession session(
        std::make_unique<fakeTransport>(
            [](const std::string& method, int) -> std::vector<std::string> {
              // The returned strings are what the server sends for this one request, in this
              // order.
              if (method == "initialize") return {initialized()};
              if (method == "tools/call") {
                return {
                    R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
                    R"({"progressToken":1,"progress":1,"total":2,"message":"half"}})",
                    R"({"jsonrpc":"2.0","id":"srv-1","method":"ping"})",
                    R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})",
                    R"({"jsonrpc":"2.0","id":99,"result":{}})",  // not ours
                    R"({"jsonrpc":"2.0","id":@ID,"result":{"content":[],)"
                    R"("structuredContent":{"price":1.50,"n":123456789012345678901}}})",
                };
              }
              return {};
            },
            seen),
        sessionOptions{.onNotice = [&](std::string_view line) { notices.emplace_back(line); },
                       .protocolVersion = "2025-06-18"});
    // keepNumberText makes 1.50 reach the server with its zero, as the check of the sent call
    // requires.
    auto arguments = base::parseJSON(R"({"price":1.50})", {.keepNumberText = true});
    auto call = callMCPTool(session, "t", *arguments, true);
    ASSERT_TRUE(call) << call.error().message();
    // Numbers in the result keep their text as well: n is beyond 64 bits and 1.50 keeps its zero.
    // The members come out sorted, so n is first although the server sent price first.
    EXPECT_EQ(base::writeCompactJSON(*call->structured),
              R"({"n":123456789012345678901,"price":1.50})");
    EXPECT_EQ(session.server().name, "s");
    EXPECT_EQ(session.server().version, "1");
  }
  // The transport is told the agreed version once, after the single handshake.
  EXPECT_EQ(seen.negotiated, std::vector<std::string>{"2025-06-18"});
  // No close was called by hand; the session's destructor did it at the end of the block.
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(notices, std::vector<std::string>{"progress 1/2: half"});
  // Two handshake messages, the call and two answers. The progress notification and the response
  // with id 99 must not cause a sixth.
  ASSERT_EQ(seen.sent.size(), 5u);
  // A revision named in the options skips the search for one, so initialize is the first message
  // and takes id 1.
  EXPECT_TRUE(seen.sent[0].starts_with(R"({"id":1,"jsonrpc":"2.0","method":"initialize")"));
  EXPECT_EQ(seen.sent[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(
      seen.sent[2],
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":1},)"
      R"("arguments":{"price":1.50},"name":"t"}})");
  // The answers follow the order of the server's requests and repeat their ids. A ping succeeds;
  // roots/list is a method this client does not serve, so it is refused with -32601.
  EXPECT_EQ(seen.sent[3], R"({"id":"srv-1","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(seen.sent[4],
            R"({"id":7,"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})");
}

// The first two rows fail in the handshake, the last two in the call itself. In each case the
// error reaches the caller of callMCPTool, since the session is opened by its first request.
TEST(MCPSessionOverTransport, Failures) {
  struct {
    const char* name;
    std::vector<std::string> initialize;
    std::vector<std::string> call;
    std::string want;
  } rows[] = {
      {"unknown version",
       {initialized("2099-01-01")},
       {},
       "MCP server \"fake\" speaks protocol version \"2099-01-01\"; this program speaks "
       "2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25 and 2026-07-28"},
      {"no version",
       {R"({"jsonrpc":"2.0","id":@ID,"result":{}})"},
       {},
       "initialize result from fake has no protocolVersion"},
      {"transport failure", {initialized()}, {"!the server went away"}, "the server went away"},
      {"error response",
       {initialized()},
       {R"({"jsonrpc":"2.0","id":@ID,"error":{"code":-32602,"message":"bad"}})"},
       "JSON-RPC error -32602: bad"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int) {
                             // A leading "!" makes the transport itself fail, with the rest of the
                             // string as its error message.
                             return method == "initialize" ? row.initialize : row.call;
                           },
                           seen),
                       sessionOptions{.protocolVersion = "2025-06-18"});
    auto call = callMCPTool(session, "t", base::JSONObject{});
    ASSERT_FALSE(call);
    // Compares the beginning alone, so a row need not spell out what follows.
    EXPECT_EQ(call.error().message().substr(0, row.want.size()), row.want);
    // Closed by hand so that the record can be read while the session still exists. The destructor
    // calls close again, so a second call has to be harmless.
    session.close();
    EXPECT_TRUE(seen.closed);
  }
}

// The transport reports its failure as a lost session here. The session may open again and resend
// once for each session object, so a second loss is the caller's error.
TEST(MCPSessionOverTransport, LostSessionIsOpenedAgainOnce) {
  struct {
    const char* name;
    int losses;
    bool ok;
  } rows[] = {{"once", 1, true}, {"twice", 2, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int index) -> std::vector<std::string> {
                             if (method == "initialize") return {initialized()};
                             // The index counts calls of the same method from 0: with one loss,
                             // call 0 fails and call 1 succeeds; with two, both fail.
                             if (index < row.losses) return {"!gone"};
                             return {R"({"jsonrpc":"2.0","id":@ID,"result":{"content":[]}})"};
                           },
                           seen, /*lost=*/true),
                       sessionOptions{.protocolVersion = "2025-06-18"});
    auto call = callMCPTool(session, "t", base::JSONObject{});
    EXPECT_EQ(bool(call), row.ok);
    // The same in both rows: the second loss must not make the session start over once more. Two
    // negotiated versions stand for the first handshake and the one renewal.
    EXPECT_EQ(seen.forgotten, 1);
    EXPECT_EQ(seen.negotiated.size(), 2u);
  }
}

}  // namespace
}  // namespace nimbrel::mcp

namespace nimbrel::mcp {
namespace {

// The level is sent during opening, after the handshake and before the caller's request, and
// depends on the capabilities the server has just named. A refusal makes the opening fail, so the
// caller gets that error and no list.
TEST(MCPSessionOverTransport, LogLevelIsAskedOnlyOfServersThatLog) {
  struct row {
    const char* name;
    std::string capabilities;
    std::string setLevelReply;
    std::string want;  // the methods sent, or the error
  } rows[] = {
      {"declares logging", R"({"logging":{}})", R"({"jsonrpc":"2.0","id":@ID,"result":{}})",
       "initialize notifications/initialized logging/setLevel tools/list"},
      // To a server that does not log, the request would be an error.
      {"does not", R"({"tools":{}})", "", "initialize notifications/initialized tools/list"},
      {"refuses it", R"({"logging":{}})",
       R"({"jsonrpc":"2.0","id":@ID,"error":{"code":-32602,"message":"bad level"}})",
       "logging/setLevel: JSON-RPC error -32602: bad level"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeTransport::record seen;
    mcpSession session(
        std::make_unique<fakeTransport>(
            [&](const std::string& method, int) -> std::vector<std::string> {
              if (method == "initialize") {
                return {R"({"jsonrpc":"2.0","id":@ID,"result":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":)" +
                        r.capabilities + R"(,"serverInfo":{"name":"s","version":"1"}}})"};
              }
              if (method == "logging/setLevel") return {r.setLevelReply};
              return {R"({"jsonrpc":"2.0","id":@ID,"result":{"tools":[]}})"};
            },
            seen),
        sessionOptions{.logLevel = "debug", .protocolVersion = "2025-06-18"});
    auto tools = listMCPTools(session);
    // Holds the methods sent, joined by spaces, or the error, so that one comparison serves both
    // kinds of row.
    std::string got;
    if (tools) {
      for (const auto& text : seen.sent) {
        auto message = base::parseJSON(text);
        got += (got.empty() ? "" : " ") + base::stringMember(*message, "method");
      }
    } else {
      got = tools.error().message();
    }
    EXPECT_EQ(got, r.want);
    // Just the first row gets here: the second sends no setLevel and the third has no tools. The
    // message is the third sent but has id 2, because the notification before it took none.
    if (tools && r.want.find("setLevel") != std::string::npos) {
      EXPECT_EQ(
          seen.sent[2],
          R"({"id":2,"jsonrpc":"2.0","method":"logging/setLevel","params":{"level":"debug"}})");
    }
  }
}

TEST(MCPSessionOverTransport, TheServerSaysWhatItIsAndWhatItOffers) {
  fakeTransport::record seen;
  mcpSession session(
      std::make_unique<fakeTransport>(
          [](const std::string& method, int) -> std::vector<std::string> {
            if (method == "initialize") {
              return {R"({"jsonrpc":"2.0","id":@ID,"result":{"protocolVersion":"2025-11-25",)"
                      R"("capabilities":{"resources":{},"prompts":null},"instructions":"Use x.",)"
                      R"("serverInfo":{"name":"s","title":"S","version":"2"}}})"};
            }
            return {};
          },
          seen),
      sessionOptions{});  // the probe finds no 2026-07-28 server: initialize
  // start opens the session without a request of the caller's, which is enough to fill in the
  // server's identity.
  ASSERT_TRUE(session.start());
  // A reference into the session, valid as long as the session lives.
  const serverIdentity& server = session.server();
  EXPECT_EQ(server.name + "|" + server.title + "|" + server.version + "|" + server.instructions,
            "s|S|2|Use x.");
  // An empty object is enough to offer a feature; a null value or a missing member is not.
  EXPECT_TRUE(server.offers("resources"));
  EXPECT_FALSE(server.offers("prompts"));  // null offers nothing
  EXPECT_FALSE(server.offers("logging"));
}

}  // namespace
}  // namespace nimbrel::mcp

namespace nimbrel::mcp {
namespace {

// Takes the members of the result without the outer braces, so that a test can join several with
// commas.
std::string modernResult(const std::string& members) {
  return R"({"jsonrpc":"2.0","id":@ID,"result":{)" + members + "}}";
}

// The session first asks server/discover and picks its revision from the answer: a result means
// 2026-07-28, while -32022 leads to initialize with an older one. The other rows check how errors
// and unusual results of a modern server are put into words.
TEST(MCPSessionEras, WhatTheProbeAndTheModernRequestsMeet) {
  // In this revision the server gives its name in _meta, under a prefixed key, and not as a
  // serverInfo member of the result.
  const std::string discovered =
      modernResult(R"("resultType":"complete","supportedVersions":["2026-07-28"],)"
                   R"("capabilities":{"tools":{}},"_meta":{"io.modelcontextprotocol/serverInfo":)"
                   R"({"name":"m","version":"3"}})");
  struct {
    const char* name;
    std::map<std::string, std::vector<std::string>> replies;  // by method
    std::string want;                                         // the call's failure, "" for success
    std::string wantVersion;
  } rows[] = {
      {"a modern server",
       {{"server/discover", {discovered}}, {"tools/call", {modernResult(R"("content":[])")}}},
       "",
       "2026-07-28"},
      // -32022 listing older revisions only: initialize with the newest of them.
      {"-32022 naming an older revision",
       {{"server/discover",
         {R"({"jsonrpc":"2.0","id":@ID,"error":{"code":-32022,"message":"Unsupported",)"
          R"("data":{"supported":["2025-03-26","2025-06-18"],"requested":"2026-07-28"}}})"}},
        {"initialize", {initialized("2025-06-18")}},
        {"tools/call", {modernResult(R"("content":[])")}}},
       "",
       "2025-06-18"},
      {"a question without --elicitation",
       {{"server/discover", {discovered}},
        {"tools/call",
         {modernResult(R"("resultType":"input_required","requestState":"s","inputRequests":{})")}}},
       "MCP server \"fake\" asks a question before it answers (input_required); --elicitation "
       "decline or --elicitation defaults answers it",
       ""},
      {"an unknown resultType",
       {{"server/discover", {discovered}},
        {"tools/call", {modernResult(R"("resultType":"later","content":[])")}}},
       "result from MCP server \"fake\": unknown resultType \"later\"",
       ""},
      {"a capability the client did not declare",
       {{"server/discover", {discovered}},
        {"tools/call",
         {R"({"jsonrpc":"2.0","id":@ID,"error":{"code":-32021,"message":"Missing capability",)"
          R"("data":{"requiredCapabilities":{"elicitation":{}}}}})"}}},
       "MCP server \"fake\" needs client capabilities this program did not declare "
       "(elicitation): JSON-RPC error -32021: Missing capability; --elicitation decline or "
       "--elicitation defaults answers its questions",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int) {
                             // A method the row does not list gets no messages at all, which here
                             // includes the notification after initialize.
                             auto it = row.replies.find(method);
                             return it != row.replies.end() ? it->second
                                                            : std::vector<std::string>{};
                           },
                           seen, false, /*modern=*/true),
                       sessionOptions{});
    // Progress is asked for so that _meta already has a member when the envelope is added.
    auto call = callMCPTool(session, "t", base::JSONObject{{"n", 1}}, /*progress=*/true);
    if (!row.want.empty()) {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error().message(), row.want);
      // A failing row ends here, so its wantVersion stays empty and is not looked at.
      continue;
    }
    ASSERT_TRUE(call) << call.error().message();
    // In the -32022 row the server supports 2025-03-26 and 2025-06-18, and the newer one has to
    // win. The call in the first row also shows that a result without resultType counts as
    // complete.
    EXPECT_EQ(session.server().protocolVersion, row.wantVersion);
    // A session opened through initialize sends no envelope, so the checks below concern
    // 2026-07-28 alone.
    if (row.wantVersion != "2026-07-28") continue;
    EXPECT_EQ(session.server().name, "m");
    // The envelope joins the progress token in _meta; nothing else of the request changes.
    EXPECT_EQ(seen.sent.back(),
              R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{)"
              R"("io.modelcontextprotocol/clientCapabilities":{},)"
              R"("io.modelcontextprotocol/clientInfo":{"name":"nimbrel-cli","version":")" +
                  std::string(base::cliVersion) +
                  R"("},"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                  R"("progressToken":1},"arguments":{"n":1},"name":"t"}})");
  }
}

}  // namespace
}  // namespace nimbrel::mcp

namespace nimbrel::mcp {
namespace {

// Questions in the result: the request goes again as a new request, with the answers and the
// server's state exactly as received, at most five times.
TEST(MCPSessionEras, QuestionsInTheResultAreAnsweredAndTheRequestSentAgain) {
  const std::string discovered = modernResult(R"("capabilities":{"tools":{}})");
  // This is a raw string, so the backslashes belong to the JSON: the parsed state has an accented
  // letter and real quotes. That makes a state that is escaped twice, or not at all, show up on
  // its way back.
  const std::string question = modernResult(
      R"("resultType":"input_required","requestState":"st\u00e9 \"7\"",)"
      R"("inputRequests":{"q":{"method":"elicitation/create","params":{"message":"Go?",)"
      R"("requestedSchema":{"type":"object","properties":{"answer":{"type":"string",)"
      R"("default":"yes"}}}}}})");
  const std::string done = modernResult(R"("resultType":"complete","content":[])");
  // One round, the most that is allowed, and one too many.
  for (int asks : {1, 5, 6}) {
    SCOPED_TRACE(asks);
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int index) -> std::vector<std::string> {
                             if (method == "server/discover") return {discovered};
                             // With asks 1, call 0 gets the question and call 1 the result.
                             return {index < asks ? question : done};
                           },
                           seen, false, /*modern=*/true),
                       sessionOptions{.elicitation = elicitationPolicy::defaults});
    auto call = callMCPTool(session, "t", base::JSONObject{});
    // With asks 6, calls 0 to 5 each get a question. Five of them were already retries with
    // answers, so the sixth question ends the attempt and nothing more is sent.
    if (asks > 5) {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error().message(),
                "MCP server \"fake\" still asks questions after 5 rounds of answers");
      EXPECT_EQ(seen.sent.size(), 7u);  // the probe, the call and five answers
      continue;
    }
    ASSERT_TRUE(call) << call.error().message();
    // The probe, the first call and one retry for each question: 3 messages for asks 1 and 7 for
    // asks 5.
    ASSERT_EQ(seen.sent.size(), static_cast<std::size_t>(2 + asks));
    auto retry = base::parseJSON(seen.sent.back());
    ASSERT_TRUE(retry);
    // A retry is a new request with the next id: 3 for asks 1, 7 for asks 5.
    EXPECT_EQ(base::writeCompactJSON(*retry->find("id")), std::to_string(2 + asks));
    const base::JSONValue* params = retry->find("params");
    // Compared after parsing, so it is the value that must survive, however its characters are
    // escaped on the wire.
    EXPECT_EQ(*params->findString("requestState"), "st\u00e9 \"7\"");
    // The answer is filed under the question's own key, "q", and takes its content from the
    // default in the requested schema.
    EXPECT_EQ(base::writeCompactJSON(*params->find("inputResponses")),
              R"({"q":{"action":"accept","content":{"answer":"yes"}}})");
    // With a policy set, the envelope declares elicitation by form; without one the same member is
    // an empty object.
    EXPECT_EQ(base::writeCompactJSON(
                  *params->find("_meta")->find("io.modelcontextprotocol/clientCapabilities")),
              R"({"elicitation":{"form":{}}})");
  }
}

// 2026-07-28 has no resumption: a call whose stream broke goes again with a new id, once.
TEST(MCPSessionEras, ABrokenStreamIsSentAgainOnce) {
  for (int breaks : {1, 2}) {
    SCOPED_TRACE(breaks);
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int index) -> std::vector<std::string> {
                             if (method == "server/discover")
                               return {modernResult(R"("capabilities":{})")};
                             // A leading "!!" stands for a stream that broke before the response,
                             // a failure the session may answer by sending the call again, unlike
                             // the plain "!" above.
                             if (index < breaks)
                               return {"!!event stream ended without the response"};
                             return {modernResult(R"("content":[])")};
                           },
                           seen, false, /*modern=*/true),
                       sessionOptions{});
    auto call = callMCPTool(session, "t", base::JSONObject{});
    // One break is made good by the second attempt; after two the caller gets the error.
    EXPECT_EQ(static_cast<bool>(call), breaks == 1);
    // The count is the same for both rows: the probe with id 1, the call with id 2 and one repeat
    // with id 3. A second break must not lead to a fourth message.
    ASSERT_EQ(seen.sent.size(), 3u);
    EXPECT_TRUE(seen.sent[2].starts_with(R"({"id":3,)")) << seen.sent[2];
  }
}

}  // namespace
}  // namespace nimbrel::mcp
