// The HTTP+SSE transport against a small event-stream server on loopback.
#include "mcp/legacy_sse_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp/session.h"
#include "mcp/tools.h"
#include "support/environment.h"
#include "support/http_server.h"

namespace nimbrel::mcp {
namespace {

using namespace std::chrono_literals;

// The GET's reply: a held event stream unless the status or type says otherwise.
struct streamReply {
  int status = 200;
  std::string type = "text/event-stream";
  std::string body;                  // when not a stream
  std::vector<std::string> opening;  // one write each; "@ORIGIN" is the server's
  bool holdOpen = true;              // then carry what the POSTs queue, until the test ends
};

// A POST's reply, and the events it puts on the stream ("@ID": the message's id).
struct postReply {
  int status = 202;
  std::string body = "Accepted";
  std::vector<std::string> events;
};

// A relative reference, so the transport has to resolve it against the stream's URL before it can
// post.
const char* const kEndpoint = "event: endpoint\ndata: /messages?sessionId=s1\n\n";

// The JSON must be on one line, since a line break would end the data field.
std::string event(const std::string& json) { return "event: message\ndata: " + json + "\n\n"; }

// @ID stays in the text until the POST handler puts in the id of the message being answered, so
// one fixed text serves every request.
std::string answer(const std::string& json) {
  return event(R"({"jsonrpc":"2.0","id":@ID,"result":)" + json + "}");
}

std::string initialized(const std::string& version = "2024-11-05") {
  return answer(R"({"protocolVersion":")" + version +
                R"(","capabilities":{"tools":{}},"serverInfo":{"name":"old","version":"1"}})");
}

// Answers initialize and tools/list; anything else is accepted without an answer.
postReply usualServer(const base::JSONValue& message) {
  const std::string method = base::stringMember(message, "method");
  if (method == "initialize") return {.events = {initialized()}};
  if (method == "tools/list") {
    return {.events = {answer(R"({"tools":[{"name":"add","inputSchema":{"type":"object"}}]})")}};
  }
  // Also reached by the client's own responses, which have no method: they get the plain 202 and
  // put nothing on the stream.
  return {};
}

// Plays both halves of the older transport: GET /sse writes the opening pieces and then whatever
// is queued, and each POST to /messages runs the script and queues its events for that stream. The
// handlers and the test thread share the queue and the request log under mu_, with changed_ waking
// the stream. There is one queue, so the class serves one stream at a time.
class legacySSEServer {
 public:
  using script = std::function<postReply(const base::JSONValue& message)>;

  legacySSEServer(streamReply stream, script onPost)
      : stream_(std::move(stream)), onPost_(std::move(onPost)) {
    env_.clearNetworkVariables();
    server_->Get("/sse", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, "");
      serveStream(res);
    });
    server_->Post("/messages", [this](const httplib::Request& req, httplib::Response& res) {
      auto message = base::parseJSON(req.body);
      std::string method = message ? base::stringMember(*message, "method") : "";
      record(req, method.empty() ? req.body : method);
      // A body that does not parse is answered 400 and never reaches the script.
      postReply reply = message ? onPost_(*message) : postReply{.status = 400, .body = "bad"};
      res.status = reply.status;
      res.set_content(reply.body, "text/plain");
      const base::JSONValue* id = message ? message->find("id") : nullptr;
      // Taken only now because record() above locks the same mutex, which is not recursive.
      std::lock_guard lock(mu_);
      for (std::string piece : reply.events) {
        if (id != nullptr) replaceAll(piece, "@ID", base::writeCompactJSON(*id));
        // Queued before the handler returns, so an answer may reach the client on the stream
        // before the 202 of its own POST does.
        queue_.push_back(std::move(piece));
      }
      changed_.notify_all();
    });
    server_.start();
  }
  ~legacySSEServer() {
    {
      // A held stream is released before the server is stopped; otherwise it could sit in its wait
      // for up to 30 s.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
    server_.stop();
  }

  std::string url() const { return server_.url("/sse"); }
  std::string origin() const { return server_.url(""); }
  // "GET /sse", "POST /messages?sessionId=s1 initialize" (a response: its body).
  std::vector<std::string> trace() {
    // Returns a copy made under the lock, since handlers on the server's threads may still be
    // adding entries.
    std::lock_guard lock(mu_);
    return trace_;
  }
  std::vector<httplib::Headers> headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that contains the placeholder
    // is not expanded again: "a" to "aa" turns "aba" into "aabaa" and stops.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }

  void record(const httplib::Request& req, const std::string& what) {
    std::lock_guard lock(mu_);
    // Both lists grow under one lock, so the same index in trace() and headers() means the same
    // request.
    trace_.push_back(req.method + " " + req.target + (what.empty() ? "" : " " + what));
    headers_.push_back(req.headers);
  }

  void serveStream(httplib::Response& res) {
    res.status = stream_.status;
    // Only a 200 with the event-stream type is streamed; for anything else the body is sent whole,
    // and opening and holdOpen have no effect.
    if (stream_.status != 200 || stream_.type != "text/event-stream") {
      res.set_content(stream_.body, stream_.type);
      return;
    }
    // The provider runs after this function has returned, so it captures the server object and not
    // the reply.
    res.set_chunked_content_provider(
        "text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
          for (std::string piece : stream_.opening) {
            replaceAll(piece, "@ORIGIN", origin());
            sink.write(piece.data(), piece.size());
          }
          std::unique_lock lock(mu_);
          // Without holdOpen the loop is skipped, and the stream ends right after its opening
          // pieces.
          while (stream_.holdOpen) {
            // The stream ends on release or after 30 s with nothing queued, so a stuck test cannot
            // hold it forever. On release, pieces still queued are dropped.
            changed_.wait_for(lock, 30s, [this] { return !queue_.empty() || released_; });
            if (released_ || queue_.empty()) break;
            std::string piece = std::move(queue_.front());
            queue_.pop_front();
            // Written without the lock, so a slow reader of the stream does not block the POST
            // handlers that add to the queue.
            lock.unlock();
            bool written = sink.write(piece.data(), piece.size());
            lock.lock();
            // A failed write means the client has given up the stream, as close() makes it do.
            if (!written) break;
          }
          sink.done();
          return true;
        });
  }

  support::ScopedEnv env_;
  support::HTTPServer server_;
  streamReply stream_;
  script onPost_;
  // Guards the queue, the release flag and both request logs; stream_ and onPost_ are set in the
  // constructor and not changed afterwards.
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool released_ = false;
  std::vector<std::string> trace_;
  std::vector<httplib::Headers> headers_;
};

// Every transport made here carries a token, so its requests must show an Authorization header.
// The client's timeout limits each POST, not the stream.
std::unique_ptr<legacySSETransport> transportFor(const legacySSEServer& server,
                                                 http::HTTPClient client = http::HTTPClient{5s}) {
  return std::make_unique<legacySSETransport>(
      legacySSEConfig{.url = server.url(), .token = "sse-secret-1", .client = std::move(client)});
}

// Covers a whole session from the GET to its end. The opening begins with a comment line, which
// must be passed over without being taken for an event.
TEST(LegacySSETransport, EndpointThenPostsWithAnswersOnTheStream) {
  legacySSEServer server({.opening = {": hello\n\n", kEndpoint}}, [](const base::JSONValue& m) {
    postReply reply = usualServer(m);
    // Both extra events go ahead of the tools/list answer, so the session meets them before it can
    // return the tools. That is how its reply to srv-1 gets into the trace below.
    if (base::stringMember(m, "method") == "tools/list") {
      // Server traffic first: a notification and a request the session must answer.
      reply.events.insert(
          reply.events.begin(),
          {event(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"),
           // No event name means "message".
           "data: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n"});
    }
    return reply;
  });
  http::HTTPClient client{5s};
  client.extraHeaders = {{"X-User", "u1"}};
  {
    // The session ends with this block, before the trace is read, so any request made on closing
    // would show up there too.
    mcpSession session(transportFor(server, client), sessionOptions{.timeout = 5s});
    auto tools = listMCPTools(session);
    ASSERT_TRUE(tools) << tools.error().message();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].Name, "add");
    // The older revision is one this program speaks.
    EXPECT_EQ(session.protocolVersion(), "2024-11-05");
    EXPECT_EQ(session.transportKind(), "sse");
  }
  std::vector<std::string> want = {
      "GET /sse",
      "POST /messages?sessionId=s1 initialize",
      "POST /messages?sessionId=s1 notifications/initialized",
      "POST /messages?sessionId=s1 tools/list",
      R"(POST /messages?sessionId=s1 {"id":"srv-1","jsonrpc":"2.0","result":{}})",
  };  // and no DELETE: the older transport has no session to end
  EXPECT_EQ(server.trace(), want);
  auto headers = server.headers();
  ASSERT_EQ(headers.size(), want.size());
  // A header that is absent reads as "-", which tells it apart from one sent empty.
  auto header = [](const httplib::Headers& h, const std::string& name) {
    auto it = h.find(name);
    return it == h.end() ? std::string("-") : it->second;
  };
  // Index 0 is the GET: no POST can come before it, since their URL arrives on its stream.
  EXPECT_EQ(header(headers[0], "Accept"), "text/event-stream");
  for (const auto& h : headers) {
    EXPECT_EQ(header(h, "Authorization"), "Bearer sse-secret-1");
    EXPECT_EQ(header(h, "X-User"), "u1");
  }
  EXPECT_EQ(header(headers[1], "Content-Type"), "application/json");
}

TEST(LegacySSETransport, AbsoluteEndpointOfTheSameOrigin) {
  // @ORIGIN is filled in as the stream is served, because the text is written before the server
  // has a URL. The session id differs from kEndpoint's, so the trace shows which endpoint was
  // used.
  legacySSEServer server({.opening = {"event: endpoint\ndata: @ORIGIN/messages?sessionId=abs\n\n"}},
                         usualServer);
  mcpSession session(transportFor(server), sessionOptions{.timeout = 5s});
  ASSERT_TRUE(session.start());
  EXPECT_EQ(server.trace().at(1), "POST /messages?sessionId=abs initialize");
}

// In each row the session must fail to start, with exactly the given message. Between them the
// rows fail at the GET's reply, at the endpoint event, at the POST and while the answer is
// awaited.
TEST(LegacySSETransport, Failures) {
  struct {
    const char* name;
    streamReply stream;
    legacySSEServer::script onPost;
    std::string want;  // "URL": the stream's; "ORIGIN": the server's
    http::HTTPClient client{5s};
  } rows[] = {
      {"GET answered 404",
       {.status = 404, .type = "text/plain", .body = "no stream here"},
       usualServer,
       "HTTP 404 from URL: no stream here"},
      {"GET answered 405 (a Streamable HTTP server)",
       {.status = 405, .type = "application/json", .body = R"({"error":"Method not allowed."})"},
       usualServer,
       R"(HTTP 405 from URL: {"error":"Method not allowed."})"},
      {"GET answered with JSON",
       {.type = "application/json", .body = "{}"},
       usualServer,
       "reply from URL is not an event stream: HTTP 200, Content-Type \"application/json\""},
      {"stream ends before its endpoint",
       {.opening = {": hi\n\n", event(R"({"jsonrpc":"2.0","method":"x"})")}, .holdOpen = false},
       usualServer,
       "event stream from URL ended before its endpoint event"},
      {"no endpoint in time",
       {.opening = {": hi\n\n"}},
       usualServer,
       "no endpoint event from URL within 300ms",
       http::HTTPClient{300ms}},
      {"endpoint on another origin",
       {.opening = {"event: endpoint\ndata: http://127.0.0.2:1/messages\n\n"}},
       usualServer,
       "the endpoint event from URL names \"http://127.0.0.2:1/messages\", on another origin; "
       "messages go only to the stream's own scheme, host and port"},
      {"POST answered 400",
       {.opening = {kEndpoint}},
       [](const base::JSONValue&) { return postReply{.status = 400, .body = "Invalid message"}; },
       "HTTP 400 from ORIGIN/messages?sessionId=s1: Invalid message"},
      {"malformed JSON on the stream",
       {.opening = {kEndpoint}},
       [](const base::JSONValue&) { return postReply{.events = {"data: {oops\n\n"}}; },
       "invalid JSON-RPC message in the event stream from URL: {oops"},
      {"stream ends while the answer is awaited",
       {.opening = {kEndpoint}, .holdOpen = false},
       usualServer,
       "event stream from URL ended while a reply was awaited"},
      {"no answer in time",
       {.opening = {kEndpoint}},
       [](const base::JSONValue&) { return postReply{}; },
       "MCP server at URL did not answer within 300ms",
       http::HTTPClient{300ms}},
      {"stream over the body cap",
       {.opening = {kEndpoint}},
       [](const base::JSONValue&) {
         // A comment line, so it carries no message and only its size can matter. The endpoint
         // event takes 46 bytes and passes the 128-byte cap; these 204 bytes bring the stream to
         // 250 and break it.
         return postReply{.events = {": " + std::string(200, 'x') + "\n\n"}};
       },
       "Get \"URL\": reply body exceeds the limit of 128 bytes",
       [] {
         http::HTTPClient small{5s};
         small.maxBodyBytes = 128;
         return small;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own server, so no queued event or trace carries over. It is declared before
    // the session and so outlives it: the transport closes while the server is still there.
    legacySSEServer server(row.stream, row.onPost);
    // The row's client timeout serves as the session's limit too, which is how the 300ms in two of
    // the messages comes about.
    mcpSession session(transportFor(server, row.client),
                       sessionOptions{.timeout = row.client.timeout});
    auto started = session.start();
    ASSERT_FALSE(started);
    std::string want = row.want;
    // The table cannot know the server's address, so it holds placeholders. Only the first
    // occurrence of each is replaced, so a message may name each of them once.
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, server.url());
    if (auto at = want.find("ORIGIN"); at != std::string::npos) {
      want.replace(at, 6, server.origin());
    }
    EXPECT_EQ(started.error().message(), want);
    for (const auto& line : server.trace()) EXPECT_FALSE(line.starts_with("DELETE"));
  }
}

// Uses a plain server because streamReply has no place for reply headers, and the challenge
// travels in one.
TEST(LegacySSETransport, UnauthorizedStreamCarriesTheChallengeAsData) {
  support::ScopedEnv env;
  env.clearNetworkVariables();
  support::HTTPServer server;
  server->Get("/sse", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", R"(Bearer error="invalid_token")");
    res.set_content("{}", "application/json");
  });
  server.start();
  legacySSETransport link(legacySSEConfig{.url = server.url("/sse"), .client = {5s}});
  // No connect() beforehand: send() opens the stream itself, so the GET's 401 comes back as the
  // result of the send and the message is never posted.
  auto sent = link.send(outgoingMessage{"{}", "initialize", 1}, deadlineClock::now() + 5s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "HTTP 401 from " + server.url("/sse") + ": {}");
  // The status and headers have to stay reachable from the error itself, since its message shows
  // only the status, URL and body.
  const base::HTTPFailure* reply = base::findHTTPFailure(sent.error());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(*reply->header("WWW-Authenticate"), R"(Bearer error="invalid_token")");
}

// The server holds its stream open after the endpoint, so the reader thread is still inside the
// GET when close() is called.
TEST(LegacySSETransport, CloseGivesUpAHeldStreamAndIsSafeTwice) {
  legacySSEServer server({.opening = {kEndpoint}}, usualServer);
  legacySSETransport link(legacySSEConfig{.url = server.url(), .client = {5s}});
  ASSERT_TRUE(link.connect(deadlineClock::now() + 5s));
  const auto started = std::chrono::steady_clock::now();
  link.close();
  link.close();
  // Well below the 30 s for which the server would hold an idle stream, so passing shows that the
  // client ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Refused in connect(), which looks at closed_ first, so neither a new GET nor a POST goes out.
  auto sent = link.send(outgoingMessage{"{}", "tools/list", 2}, deadlineClock::now() + 5s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "MCP server at " + server.url() + ": the exchange has ended");
}

}  // namespace
}  // namespace nimbrel::mcp
