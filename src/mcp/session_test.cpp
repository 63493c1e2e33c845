// The MCP session against a small scripted server on loopback.
#include "mcp/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp/tools.h"
#include "support/environment.h"
#include "support/http_server.h"

namespace nimbrel::mcp {
namespace {

using support::HTTPServer;
using support::ScopedEnv;
using namespace std::chrono_literals;

// A request as the server got it, with the three headers the tests check; a header that was not
// sent reads as an empty string.
struct seenRequest {
  std::string method;  // HTTP method
  std::string rpc;     // JSON-RPC method, "" for responses and DELETE
  std::string body;
  std::string sessionID;
  std::string version;
  std::string accept;
};

// One reply: status, body (JSON unless `events`), and the events' pieces as written.
struct reply {
  // The defaults make an empty 200 JSON reply, so a test names just what it changes. Designated
  // initializers must follow the order of these members.
  int status = 200;
  std::string body;
  std::vector<std::string> events;  // non-empty: a text/event-stream body, one write each
  bool holdOpen = false;            // keep the stream open after the pieces
  // Sent as the Mcp-Session-Id header; left out when empty, which makes the server stateless.
  std::string sessionID;
};

// Wraps a result in a JSON-RPC response. The id is pasted in as JSON text, so "2" becomes the
// number 2 and a string id would need quotes of its own. The mark "@ID" is filled in later by
// handle.
std::string result(const std::string& id, const std::string& json) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + json + "}";
}
std::string initializeResult(const std::string& version = "2025-06-18") {
  return result("@ID", R"({"protocolVersion":")" + version +
                           R"(","capabilities":{},"serverInfo":{"name":"s","version":"1"}})");
}

// Plays the MCP server over HTTP: handle records a POST, asks the script for a reply to a request
// and writes it, while a DELETE is just recorded. mu_ guards seen_, calls_ and released_, which
// handlers and the test thread share.
class scriptedMCPServer {
 public:
  // Answers each JSON-RPC request by method; notifications and responses get 202.
  using script =
      std::function<reply(const std::string& rpc, const base::JSONValue& message, int callIndex)>;

  // The start comes last, in the body, when both routes and the members declared after server_
  // exist; a request handled earlier could reach an unbuilt script_ or mu_.
  explicit scriptedMCPServer(script s) : script_(std::move(s)) {
    env_.clearNetworkVariables();
    server_->Post(
        "/mcp", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_->Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, "");
      res.status = 200;
    });
    server_.start();
  }
  // Frees a handler that still holds its stream open, then stops the server. Without the release,
  // stopping could have to wait up to 30s for it. Without the stop here, script_ and mu_ would be
  // destroyed before server_, while handlers might still use them.
  ~scriptedMCPServer() {
    {
      // Set under the lock, so that a handler between checking the flag and going to sleep cannot
      // miss the wakeup.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released.notify_all();
    server_.stop();
  }

  std::string url() const { return server_.url("/mcp"); }
  // Returns a copy, so a test can walk through it while handlers add more.
  std::vector<seenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Gives a line for each request in order of arrival: HTTP method, JSON-RPC method or else the
  // body, then session id and version in brackets. A DELETE reads "DELETE  [s-1|2025-06-18]", with
  // two spaces because its body is empty.
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      out.push_back(r.method + " " + (r.rpc.empty() ? r.body : r.rpc) + " [" + r.sessionID + "|" +
                    r.version + "]");
    }
    return out;
  }

 private:
  void record(const httplib::Request& req, const std::string& rpc) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, rpc, req.body, req.get_header_value("Mcp-Session-Id"),
                     req.get_header_value("MCP-Protocol-Version"), req.get_header_value("Accept")});
  }

  // Parses, records, then answers. Recording comes before the split into requests and the rest, so
  // notifications and responses show in the trace too. A body that does not parse has no method
  // and is treated like a response.
  void handle(const httplib::Request& req, httplib::Response& res) {
    auto message = base::parseJSON(req.body);
    const std::string* method = message ? message->findString("method") : nullptr;
    // A notification lacks the id and a response lacks the method; neither reaches the script or
    // counts in calls_.
    bool isRequest = method != nullptr && message->find("id") != nullptr;
    record(req, method != nullptr ? *method : "");
    if (!isRequest) {
      res.status = 202;
      return;
    }
    int index;
    {
      std::lock_guard lock(mu_);
      // Counts from 0 for each method over the server's whole life, not for each session: the
      // first tools/call after a renewal can have index 1.
      index = calls_[*method]++;
    }
    // Runs without mu_ held, so the script blocks no other handler; what the script captures is
    // therefore not guarded by that lock.
    reply r = script_(*method, *message, index);
    // "@ID" stands for the request's own id.
    const std::string id = base::writeCompactJSON(*message->find("id"));
    // Fills in the body alone: events go out as written, so event tests spell out the id. The
    // search starts over after each replacement and still ends, because the session's ids are
    // numbers and cannot contain the mark.
    for (auto at = r.body.find("@ID"); at != std::string::npos; at = r.body.find("@ID")) {
      r.body.replace(at, 3, id);
    }
    res.status = r.status;
    if (!r.sessionID.empty()) res.set_header("Mcp-Session-Id", r.sessionID);
    if (r.events.empty()) {
      res.set_content(r.body, "application/json");
      return;
    }
    // The provider runs after handle has returned, so it keeps its own copy of r. Each piece is a
    // separate write, which lets a test cut an event in the middle.
    res.set_chunked_content_provider("text/event-stream",
                                     [this, r](std::size_t, httplib::DataSink& sink) {
                                       for (const auto& piece : r.events)
                                         sink.write(piece.data(), piece.size());
                                       if (r.holdOpen) {
                                         // Until the test ends: the client must not wait for the
                                         // end of the stream.
                                         std::unique_lock lock(mu_);
                                         // Woken by the destructor, with 30s as the upper limit.
                                         // The predicate also covers a release that came before
                                         // the wait began.
                                         released.wait_for(lock, 30s, [this] { return released_; });
                                       }
                                       // Ends the chunked body properly, so the client sees the
                                       // stream finish and not a broken connection.
                                       sink.done();
                                       return true;
                                     });
  }

  // Declared first, so it is built before the server and destroyed after it.
  ScopedEnv env_;
  HTTPServer server_;
  script script_;
  std::mutex mu_;
  std::condition_variable released;
  bool released_ = false;
  std::vector<seenRequest> seen_;
  std::map<std::string, int> calls_;
};

// A stateful server with session "s-1" whose tools/call answer is `call`.
scriptedMCPServer::script statefulWith(std::function<reply(int)> call) {
  // Takes call by value because the script outlives this function; what call itself refers to must
  // outlive the server. A request with another method gets 400, so an unplanned one shows up as a
  // failure.
  return [call](const std::string& rpc, const base::JSONValue&, int index) -> reply {
    if (rpc == "initialize") return {.body = initializeResult(), .sessionID = "s-1"};
    if (rpc == "tools/call") return call(index);
    return {.status = 400, .body = R"({"error":"unexpected"})"};
  };
}

// The 5s limit replaces the default 30s, so a client that hangs fails sooner.
sessionConfig configFor(const scriptedMCPServer& server) {
  return sessionConfig{.url = server.url(), .client = http::HTTPClient{5s}};
}

TEST(MCPSession, OneCallOpensSendsAndDeletes) {
  // The answer can name id 2 outright: initialize takes 1 and the notification after it has no id.
  scriptedMCPServer server(statefulWith([](int) {
    return reply{.body = result("2", R"({"content":[],"structuredContent":{"price":1.50}})")};
  }));
  {
    // Lives in a block of its own because its destructor sends the DELETE that the trace has to
    // show.
    mcpSession session(configFor(server));
    // keepNumberText holds on to the digits as typed: n is too large for a 64-bit integer, and
    // 1.50 read as a number would lose its zero.
    auto arguments =
        base::parseJSON(R"({"price":1.50,"n":123456789012345678901})", {.keepNumberText = true});
    auto call = callMCPTool(session, "t", *arguments);
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(base::writeCompactJSON(*call->structured), R"({"price":1.5})");
  }
  // The brackets of the first line are empty because there is no session id or agreed version
  // until initialize has been answered.
  std::vector<std::string> want = {
      "POST initialize [|]",
      "POST notifications/initialized [s-1|2025-06-18]",
      "POST tools/call [s-1|2025-06-18]",
      "DELETE  [s-1|2025-06-18]",
  };
  EXPECT_EQ(server.trace(), want);
  auto requests = server.requests();
  for (const auto& r : requests) {
    if (r.method == "POST") {
      EXPECT_EQ(r.accept, "application/json, text/event-stream");
    }
  }
  // Object members are written in alphabetical order, which is what allows comparing whole bodies
  // as text.
  EXPECT_EQ(requests[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"nimbrel-cli","version":")" +
                std::string(base::cliVersion) + R"("},"protocolVersion":"2025-06-18"}})");
  // Numbers reach the server exactly as typed.
  EXPECT_EQ(requests[2].body,
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
            R"({"n":123456789012345678901,"price":1.50},"name":"t"}})");
}

// The reply to the call is a stream that mixes other traffic with the response. The client must
// report the progress, answer the two server requests, pass over the response with id 99 and still
// find its own with id 2.
TEST(MCPSession, EventStreamWithServerTraffic) {
  // Sent in two writes, cut after 20 bytes, which falls inside the "id" key, so the client has to
  // join them before it parses. Declared before the server, whose script refers to it.
  const std::string response = result("2", R"({"content":[{"type":"text","text":"ok"}]})");
  scriptedMCPServer server(statefulWith([&](int) {
    return reply{
        .events =
            {
                "id: p1\ndata:\n\n",  // priming event
                ": keep-alive\n\n",
                R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":)"
                R"({"progressToken":1,"progress":1,"total":2,"message":"half"}})"
                "\n\n",
                R"(data: {"jsonrpc":"2.0","id":"srv-1","method":"ping"})"
                "\r\n\r\n",
                R"(data: {"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})"
                "\n\n",
                // A response to somebody else's id is not ours.
                R"(data: {"jsonrpc":"2.0","id":99,"result":{}})"
                "\n\n",
                "data: " + response.substr(0, 20),
                response.substr(20) + "\n\n",
            },
        .holdOpen = true};
  }));
  std::vector<std::string> notices;
  auto config = configFor(server);
  config.onNotice = [&](std::string_view line) { notices.emplace_back(line); };
  // Started before the handshake, so the 4s limit below covers opening, call and closing. It is
  // under the client's own 5s, so a client that waits for its timeout fails the test as well.
  auto started = std::chrono::steady_clock::now();
  {
    mcpSession session(std::move(config));
    // The last argument asks for progress, which puts the progressToken checked below into the
    // request.
    auto call = callMCPTool(session, "t", base::JSONObject{}, true);
    ASSERT_TRUE(call) << call.error().message();
    // A result with one text item and no structuredContent comes back as a JSON string.
    EXPECT_EQ(base::writeCompactJSON(*call->structured), R"("ok")");
  }
  // The stream stays open; the client leaves once its response is in.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(notices, std::vector<std::string>{"progress 1/2: half"});

  std::vector<std::string> answers;
  for (const auto& r : server.requests()) {
    // A POST without a JSON-RPC method is one of the client's own responses.
    if (r.method == "POST" && r.rpc.empty()) {
      EXPECT_EQ(r.sessionID, "s-1");
      answers.push_back(r.body);
    }
    if (r.rpc == "tools/call") {
      EXPECT_NE(r.body.find(R"("_meta":{"progressToken":1})"), std::string::npos) << r.body;
    }
  }
  // Ids return with their type: "srv-1" stays a string and 7 a number. The sampling request gets
  // an error and not silence, so the server need not wait for it.
  EXPECT_EQ(answers,
            (std::vector<std::string>{
                R"({"id":"srv-1","jsonrpc":"2.0","result":{}})",
                R"({"id":7,"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})",
            }));
}

// The handshake succeeds and tools/call then fails in a different way in each row. The session
// must still send its DELETE, because the server's session is open whatever became of the call.
TEST(MCPSession, FailuresNameTheServerAndStillDelete) {
  struct {
    const char* name;
    reply call;
    sessionConfig tweak;
    std::string want;  // the message starts with it
  } rows[] = {
      {"stream ends before our response",
       {.events = {R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{}})"
                   "\n\n"}},
       {},
       "event stream from URL ended without the response to tools/call"},
      {"stream stalls: the time limit covers the whole reply",
       {.events = {": waiting\n\n"}, .holdOpen = true},
       {.client = http::HTTPClient{300ms}},
       "Post \"URL\": time limit of 300ms exceeded while reading the reply body"},
      {"JSON-RPC error in an event",
       {.events = {R"(data: {"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad"}})"
                   "\n\n"}},
       {},
       "JSON-RPC error -32602: bad"},
      {"garbled event",
       {.events = {"data: {oops\n\n"}},
       {},
       "invalid JSON-RPC message in the event stream from URL: {oops"},
      {"HTTP error",
       {.status = 500, .body = R"({"error":"boom"})"},
       {},
       "HTTP 500 from URL: {\"error\":\"boom\"}"},
      {"accepted without a reply", {.status = 202}, {}, "empty reply from URL to tools/call"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scriptedMCPServer server(statefulWith([&](int) { return row.call; }));
    auto config = configFor(server);
    // A row without a tweak has sessionConfig's default of 30s and keeps the 5s of configFor; the
    // stall row's 300ms replaces it. The client is the one member taken from tweak.
    if (row.tweak.client.timeout != 30s) config.client = row.tweak.client;
    {
      mcpSession session(std::move(config));
      auto call = callMCPTool(session, "t", base::JSONObject{});
      ASSERT_FALSE(call);
      std::string want = row.want;
      // The port is known once the server runs, so URL is filled in here. Rows without it, such as
      // the JSON-RPC error, stay as they are.
      if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, server.url());
      EXPECT_EQ(call.error().message().substr(0, want.size()), want);
    }
    EXPECT_EQ(server.trace().back(), "DELETE  [s-1|2025-06-18]");
  }
}

// A 404 within an open session means that the server has forgotten it. The session is opened again
// and the call resent once, so both rows leave the same trace and differ in how the second call
// ends.
TEST(MCPSession, ExpiredSessionIsRenewedOnce) {
  struct {
    const char* name;
    int expiries;  // tools/call answers 404 this many times
    bool ok;
  } rows[] = {{"renewed once", 1, true}, {"expired again", 2, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scriptedMCPServer server([&](const std::string& rpc, const base::JSONValue&, int index) {
      if (rpc == "initialize") {
        // The index counts the initialize requests, giving "s-1" and then "s-2", so the trace
        // shows which session a request belonged to.
        return reply{.body = initializeResult(), .sessionID = "s-" + std::to_string(index + 1)};
      }
      // With expiries 1, index 0 gets the 404 and index 1 the result; with 2 both get 404, and the
      // second one is the caller's error.
      if (index < row.expiries) return reply{.status = 404, .body = R"({"error":"gone"})"};
      return reply{.body = result("@ID", R"({"content":[]})")};
    });
    {
      mcpSession session(configFor(server));
      auto call = callMCPTool(session, "t", base::JSONObject{});
      EXPECT_EQ(bool(call), row.ok);
      if (!row.ok) {
        EXPECT_EQ(call.error().message(),
                  "HTTP 404 from " + server.url() +
                      ": the MCP session has expired: {\"error\":\"gone\"}");
      }
    }
    std::vector<std::string> want = {
        "POST initialize [|]",
        "POST notifications/initialized [s-1|2025-06-18]",
        "POST tools/call [s-1|2025-06-18]",
        "POST initialize [|]",  // without the forgotten id
        "POST notifications/initialized [s-2|2025-06-18]",
        "POST tools/call [s-2|2025-06-18]",
        "DELETE  [s-2|2025-06-18]",
    };
    EXPECT_EQ(server.trace(), want);
  }
}

// Whether a DELETE follows depends on the session id. A well-formed one opened a session that must
// be ended although its version is refused; a malformed one must not go back to the server in a
// header.
TEST(MCPSession, InitializeAnswersThatAreRefused) {
  struct {
    const char* name;
    reply initialize;
    std::string want;
    bool deleted;
  } rows[] = {
      {"unknown protocol version",
       {.body = initializeResult("2099-01-01"), .sessionID = "s-1"},
       "MCP server at URL speaks protocol version \"2099-01-01\"; this program speaks "
       "2024-11-05, 2025-03-26, 2025-06-18 and 2025-11-25",
       true},
      {"session id with a control byte",
       {.body = initializeResult(), .sessionID = "a\x01b"},
       "MCP server at URL sent an Mcp-Session-Id with bytes outside visible ASCII",
       false},
      {"session id with a space",
       {.body = initializeResult(), .sessionID = "a b"},
       "MCP server at URL sent an Mcp-Session-Id with bytes outside visible ASCII",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scriptedMCPServer server(
        [&](const std::string&, const base::JSONValue&, int) { return row.initialize; });
    {
      mcpSession session(configFor(server));
      auto call = callMCPTool(session, "t", base::JSONObject{});
      ASSERT_FALSE(call);
      std::string want = row.want;
      // There is no test for a missing URL here, so each want must contain it, or replace throws
      // std::out_of_range.
      want.replace(want.find("URL"), 3, server.url());
      EXPECT_EQ(call.error().message(), want);
    }
    EXPECT_EQ(server.trace().back().starts_with("DELETE"), row.deleted);
  }
}

// When initialize brings no session id, later requests leave that header out and there is nothing
// to delete, but they still carry the agreed version.
TEST(MCPSession, StatelessServerGetsNoSessionHeaderAndNoDelete) {
  scriptedMCPServer server([](const std::string& rpc, const base::JSONValue&, int) {
    if (rpc == "initialize") return reply{.body = initializeResult("2025-03-26")};
    return reply{.body = result("2", R"({"tools":[{"name":"a","inputSchema":{}}]})")};
  });
  {
    mcpSession session(configFor(server));
    auto tools = listMCPTools(session);
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(tools->size(), 1u);
  }
  std::vector<std::string> want = {
      "POST initialize [|]",
      "POST notifications/initialized [|2025-03-26]",
      "POST tools/list [|2025-03-26]",
  };
  EXPECT_EQ(server.trace(), want);
}

TEST(MCPSession, ToolListPaging) {
  // Builds one page of the list. A null next leaves nextCursor out, while "" writes it as an empty
  // string; both have to end the paging.
  auto page = [](int id, const std::string& name, const char* next) {
    std::string tools = R"({"tools":[{"name":")" + name + R"(","inputSchema":{}}])";
    if (next != nullptr) tools += R"(,"nextCursor":")" + std::string(next) + "\"";
    return result(std::to_string(id), tools + "}");
  };
  struct {
    const char* name;
    std::vector<const char*> cursors;  // nextCursor of each page; nullptr ends
    std::string want;                  // tool names, or the error
  } rows[] = {
      {"three pages", {"c1", "c2", nullptr}, "p0 p1 p2"},
      {"empty cursor ends", {""}, "p0"},
      {"repeated cursor", {"c1", "c2", "c1"}, "tools/list from URL repeated the cursor \"c1\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written by the handler without a lock: the client sends one request at a time, and the test
    // reads this after the list has returned. Declared before the server, so it outlives it.
    std::vector<std::string> sentCursors;
    scriptedMCPServer server([&](const std::string& rpc, const base::JSONValue& message, int i) {
      if (rpc == "initialize") return reply{.body = initializeResult(), .sessionID = "s"};
      // params is used unchecked, so the first tools/list has to carry it too, even with no cursor
      // inside; that case is noted as "-".
      const base::JSONValue* cursor = message.find("params")->find("cursor");
      sentCursors.push_back(cursor ? cursor->asString() : "-");
      // Page i answers id i + 2, since initialize took 1. The last cursor of a row has to stop the
      // client: a further request would read past the end of cursors.
      return reply{.body = page(i + 2, "p" + std::to_string(i), row.cursors[i])};
    });
    mcpSession session(configFor(server));
    auto tools = listMCPTools(session);
    std::string got;
    if (tools) {
      for (const auto& tool : *tools) got += (got.empty() ? "" : " ") + tool.Name;
    } else {
      got = tools.error().message();
    }
    std::string want = row.want;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, server.url());
    EXPECT_EQ(got, want);
    EXPECT_EQ(sentCursors.front(), "-");
    // A second request exists just in the rows whose first page named "c1", and it must send that
    // cursor back.
    if (sentCursors.size() > 1) {
      EXPECT_EQ(sentCursors[1], "c1");
    }
  }
}

// Each page names a new cursor, so the check for repeated ones does not fire and the limit on
// pages has to end the loop.
TEST(MCPSession, EndlessPagingStops) {
  scriptedMCPServer server([](const std::string& rpc, const base::JSONValue&, int i) {
    if (rpc == "initialize") return reply{.body = initializeResult()};
    // The thousandth page has i = 999, id 1001 and cursor "c999"; the client must give up there
    // and not ask again.
    return reply{.body = result(std::to_string(i + 2),
                                R"({"tools":[],"nextCursor":"c)" + std::to_string(i) + "\"}")};
  });
  mcpSession session(configFor(server));
  auto tools = listMCPTools(session);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(),
            "tools/list from " + server.url() + " did not end within 1000 pages");
}

}  // namespace
}  // namespace nimbrel::mcp
