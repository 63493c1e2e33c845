// The sandbox's MCP endpoint: Streamable HTTP with sessions, as servers on the reference SDK
// answer, but strict about the headers a client must send.
#include <cstdlib>
#include <memory>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "mcp_http.h"
#include "mcp_library.h"
#include "mcp_slow.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {

namespace {

// supportedList repeats these for the error text and must change with them. fallbackVersion should
// stay one of them, since it is what a client asking for an unlisted version is given.
constexpr std::string_view supportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};
constexpr std::string_view fallbackVersion = "2025-06-18";
constexpr const char* supportedList = "2025-11-25, 2025-06-18, 2025-03-26";
// Newer servers open an event stream with a priming event: an id and no data.
constexpr std::string_view primingEvent = ": nimbrel-sandbox\n\nid: 0\ndata:\n\n";

bool isSupported(std::string_view version) {
  for (auto v : supportedVersions) {
    if (v == version) return true;
  }
  return false;
}

// The scheme is compared without regard to case, and its seven characters include the space:
// "bearer abc" looks up "abc".
bool bearerKnown(Context& context, const httplib::Request& request) {
  std::string header = request.get_header_value("Authorization");
  if (header.size() < 7 || !base::equalsIgnoreCaseASCII(header.substr(0, 7), "bearer ")) {
    return false;
  }
  return context.state.tokenKind(header.substr(7)) != TokenKind::Unknown;
}

// Reads the method before handlePost has checked the body. A body that does not parse gives an
// empty string, which matches no method, so handlePost gets to report the error.
std::string methodOf(const httplib::Request& request) {
  auto body = base::parseJSON(request.body);
  const std::string* method = body ? body->findString("method") : nullptr;
  return method != nullptr ? *method : "";
}

bool acceptsBoth(const httplib::Request& request) {
  std::string accept = request.get_header_value("Accept");
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/event-stream") != std::string::npos;
}

// A configured message wins. Otherwise the text depends on whether any session was ever opened,
// not on anything in this request.
std::string missingSessionText(Context& context) {
  if (!context.mcp->missingSessionMessage.empty()) return context.mcp->missingSessionMessage;
  return context.sessions->everOpened() ? "Bad Request: Mcp-Session-Id header is required"
                                        : "Bad Request: Server not initialized";
}

Paging pagingOf(const MCPOptions& mcp) {
  return {.pageSize = static_cast<std::size_t>(mcp.pageSize), .repeatCursor = mcp.repeatCursor};
}

// The three sources are joined before paging, so pages run across the whole list: catalogue tools
// first, then scripted ones, then the library's.
base::JSONValue listTools(Context& context, const base::JSONValue& id,
                          const base::JSONValue& params) {
  auto listed = base::parseJSON(*context.catalogue.listResultJSON(), {.keepNumberText = true});
  base::JSONArray tools = listed->find("tools")->asArray();
  for (auto& tool : scriptedToolDefinitions()) tools.push_back(std::move(tool));
  for (auto& tool : libraryToolDefinitions()) tools.push_back(std::move(tool));
  return pagedListMessage(id, "tools", std::move(tools), params, pagingOf(*context.mcp));
}

// A configured version wins even over a supported one the client asked for. The choice also goes
// out through `version`, because the session must be opened with the very version the result
// states: checkSession holds later requests to it.
base::JSONValue answerInitialize(Context& context, const base::JSONValue& params,
                                 std::string& version) {
  const std::string* asked = params.findString("protocolVersion");
  version = !context.mcp->protocolVersion.empty()     ? context.mcp->protocolVersion
            : asked != nullptr && isSupported(*asked) ? *asked
                                                      : std::string(fallbackVersion);
  return initializeResult(version, base::JSONObject{{"listChanged", false}});
}

// Ties the library's LevelStore to one session. It holds a reference to the sessions and is made
// anew for each request.
class SessionLevels : public LevelStore {
 public:
  SessionLevels(MCPSessions& sessions, std::string id) : sessions_(sessions), id_(std::move(id)) {}
  std::optional<std::string> level() const override { return sessions_.logLevel(id_); }
  void setLevel(std::string level) override { sessions_.setLogLevel(id_, std::move(level)); }

 private:
  MCPSessions& sessions_;
  std::string id_;
};

// With an empty `tool`, `body` is the finished message; otherwise it is the client's whole
// request, from which the tool's id and params are taken. The body is shared because the content
// provider runs after this function has returned; `context` is captured by reference and must
// still be alive then.
void reply(Context& context, httplib::Response& response, std::shared_ptr<base::JSONValue> body,
           std::string tool, std::string session) {
  bool sse = context.mcp->sse;
  // The slow tool writes while it waits, to notice a client that has gone; a JSON body can
  // only take whitespace before its value.
  bool writtenJSON = !sse && tool == "slow";
  if (!sse && !writtenJSON) {
    // Without a sink the stream keeps only the last message sent, which becomes the whole JSON
    // body.
    MCPStream stream(nullptr);
    if (tool.empty()) {
      stream.send(*body);
    } else {
      runScriptedTool(context, session, tool, *body->find("id"), *body->find("params"), stream);
    }
    response.set_content(stream.body(), "application/json");
    return;
  }
  if (sse) response.set_header("Cache-Control", "no-cache");
  // The charset parameter keeps httplib from compressing, which would hold back the writes.
  response.set_chunked_content_provider(
      sse ? "text/event-stream" : "application/json; charset=utf-8",
      [&context, body, tool, session, sse](std::size_t, httplib::DataSink& sink) {
        MCPStream stream(&sink, sse ? MCPStream::Kind::Events : MCPStream::Kind::JSON);
        // MCPStream::write drops these bytes when the reply is not an event stream, so no check of
        // `sse` is needed.
        stream.write(primingEvent);
        if (tool.empty()) {
          stream.send(*body);
        } else {
          runScriptedTool(context, session, tool, *body->find("id"), *body->find("params"), stream);
        }
        // Ends the chunked body; without it httplib would call the provider again and the tool
        // would run twice.
        sink.done();
        return true;
      });
}

// A reply too large to hold, written as it is made: the whole JSON body, or one event.
void replyStreamed(Context& context, httplib::Response& response, StreamedMessage message) {
  bool sse = context.mcp->sse;
  if (sse) response.set_header("Cache-Control", "no-cache");
  // httplib compresses only a type of exactly "application/json", and its brotli would take
  // tens of seconds over hundreds of megabytes; the charset parameter keeps the reply plain.
  response.set_chunked_content_provider(
      sse ? "text/event-stream" : "application/json; charset=utf-8",
      [sse, message = std::move(message)](std::size_t, httplib::DataSink& sink) {
        PieceSink write = [&sink](std::string_view piece) {
          return sink.write(piece.data(), piece.size());
        };
        // Compact JSON has no raw line breaks, so the pieces that follow all belong to this one
        // data line, however many there are.
        bool ok = !sse || (write(primingEvent) && write("event: message\ndata: "));
        // Each step runs only if the one before it succeeded, so nothing more is written once the
        // client has gone.
        ok = ok && message(write) && (!sse || write("\n\n"));
        // After a failed write the body is not ended properly: returning false makes httplib give
        // up the connection, and a partial reply cannot pass for a whole one.
        if (ok) sink.done();
        return ok;
      });
}

// The order of the checks decides which failure a client sees: headers, then the body, then the
// session. initialize is handled before checkSession because it has no session yet, and messages
// without a method or an id are settled before any request is run.
void handlePost(Context& context, const httplib::Request& request, httplib::Response& response) {
  if (context.mcp->checkAccept && !acceptsBoth(request)) {
    failMCP(response, 406, -32000,
            "Not Acceptable: Client must accept both application/json and text/event-stream");
    return;
  }
  std::string contentType = request.get_header_value("Content-Type");
  if (!contentType.starts_with("application/json")) {
    failMCP(response, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  auto body = base::parseJSON(request.body, {.keepNumberText = true});
  // A JSON array is refused here too, with the same parse error, so batches are not served.
  if (!body || !body->isObject()) {
    failMCP(response, 400, -32700, "Parse error: Invalid JSON");
    return;
  }
  const std::string* method = body->findString("method");
  const base::JSONValue* id = body->find("id");
  // Declared out here because `params` may point to it until the function ends. Params that are
  // missing or not an object are treated as empty.
  base::JSONValue noParams = base::JSONObject{};
  const base::JSONValue* params = body->find("params");
  if (params == nullptr || !params->isObject()) params = &noParams;

  if (method != nullptr && *method == "initialize") {
    if (request.has_header("Mcp-Session-Id")) {
      failMCP(response, 400, -32600, "Invalid Request: initialize must not name a session");
      return;
    }
    if (id == nullptr) {
      failMCP(response, 400, -32600, "Invalid Request: initialize needs an id");
      return;
    }
    std::string version;
    base::JSONValue result = answerInitialize(context, *params, version);
    const base::JSONValue* capabilities = params->find("capabilities");
    response.set_header("Mcp-Session-Id",
                        context.sessions->open(version, capabilities != nullptr
                                                            ? *capabilities
                                                            : base::JSONValue(base::JSONObject{})));
    reply(context, response, std::make_shared<base::JSONValue>(resultMessage(*id, result)), "", "");
    return;
  }
  auto session = checkSession(context, request, response);
  if (!session) return;
  if (method == nullptr) {  // the client's reply to a request we sent in a stream
    // The key is the id's JSON text, which keeps the number 1 apart from the string "1". A reply
    // without an id is dropped but still gets 202.
    if (id != nullptr) context.sessions->deliver(base::writeCompactJSON(*id), *body);
    response.status = 202;
    return;
  }
  // This holds for any method: a tools/call without an id gets 202 and is not run.
  if (id == nullptr) {  // a notification
    if (*method == "notifications/cancelled") {
      Cancellation c = recordCancel(*context.log, *params, *session);
      context.sessions->cancel(*session, c.requestID, c.reason);
    }
    response.status = 202;
    return;
  }
  if (*method == "tools/call") {
    const std::string* name = params->findString("name");
    // Checked before the scripted tools because an expiry must end the call with a plain HTTP 404
    // before any stream is opened. `times` defaults to 1; once takeExpiry says no, the call goes
    // on like any other.
    if (name != nullptr && *name == "expire") {
      long times = 1;
      const base::JSONValue* arguments = params->find("arguments");
      const base::JSONValue* t = arguments != nullptr ? arguments->find("times") : nullptr;
      if (t != nullptr && t->isNumber()) times = static_cast<long>(t->asNumber());
      if (context.sessions->takeExpiry(times)) {
        // The session and its stored events live in separate places, so both must be dropped, as
        // for DELETE.
        context.sessions->close(*session);
        context.events->forget(*session);
        failMCP(response, 404, -32001, "Session not found");
        return;
      }
    }
    // These calls return before answerWith, so the cut-stream setting does not touch them.
    if (name != nullptr && isScriptedTool(*name)) {
      reply(context, response, std::make_shared<base::JSONValue>(*std::move(body)), *name,
            *session);
      return;
    }
  }
  // Only tools/call answers are cut, and only when cutStreamAfter is above 0; lists, pings and
  // streamed replies go out whole.
  auto answerWith = [&](base::JSONValue message) {
    if (*method == "tools/call" && context.mcp->cutStreamAfter > 0) {
      replyCut(context, response, *session, *params, message);
    } else {
      reply(context, response, std::make_shared<base::JSONValue>(std::move(message)), "", "");
    }
  };
  SessionLevels levels(*context.sessions, *session);
  // The library is asked before the catalogue, so a catalogue tool sharing a shape tool's name is
  // never reached.
  if (auto answer = answerLibrary(*method, *id, *params, pagingOf(*context.mcp), levels)) {
    if (auto* streamed = std::get_if<StreamedMessage>(&*answer)) {
      replyStreamed(context, response, std::move(*streamed));
    } else {
      answerWith(std::get<base::JSONValue>(*std::move(answer)));
    }
    return;
  }
  base::JSONValue message;
  if (*method == "tools/list") {
    message = listTools(context, *id, *params);
  } else if (*method == "ping") {
    message = resultMessage(*id, base::JSONObject{});
  } else if (*method == "tools/call") {
    const std::string* name = params->findString("name");
    const base::JSONValue* arguments = params->find("arguments");
    base::JSONValue none = base::JSONObject{};
    // A null or missing `arguments` counts as an empty object; a string or an array is refused
    // below.
    if (arguments == nullptr || arguments->isNull()) arguments = &none;
    // An unknown tool is a fault in the params, -32602; -32601 is kept for an unknown method.
    if (name == nullptr || !context.catalogue.has(*name)) {
      message = errorMessage(*id, -32602, "Unknown tool: " + (name ? *name : std::string()));
    } else if (!arguments->isObject()) {
      message = errorMessage(*id, -32602, "Invalid params: arguments must be an object");
    } else {
      // The catalogue answers in JSON text, which is parsed so that it nests in the result as an
      // object and not as a string.
      auto parsed =
          base::parseJSON(*context.catalogue.call(*name, *arguments), {.keepNumberText = true});
      message = resultMessage(*id, *std::move(parsed));
    }
  } else {
    message = errorMessage(*id, -32601, "Method not found: " + *method);
  }
  answerWith(std::move(message));
}

void handle(Context& context, const httplib::Request& request, httplib::Response& response) {
  // Recorded before any check, so refused requests show up as well.
  context.state.recordRequest(describeRequest(request));
  // When authorization is set up it alone judges the token; the simple bearer check below is used
  // only without it. A token that fails gets 401, while one that merely lacks the scope gets 403.
  if (context.authorization != nullptr) {
    std::string challenge = context.authorization->challengeFor(request, mcpPath);
    if (!challenge.empty()) {
      response.status = 401;
      response.set_header("WWW-Authenticate", challenge);
      response.set_content(
          messageJSON(errorMessage(nullptr, -32001, "missing, expired or unknown access token")),
          "application/json");
      return;
    }
    // Before the session checks, so a request without a session meets it too.
    if (request.method == "POST" && !context.mcp->stepUpScope.empty() &&
        methodOf(request) == "tools/call") {
      challenge = context.authorization->insufficientScopeChallenge(request, mcpPath);
      if (!challenge.empty()) {
        response.status = 403;
        response.set_header("WWW-Authenticate", challenge);
        response.set_content(
            messageJSON(errorMessage(
                nullptr, -32001, "the access token lacks the scope " + context.mcp->stepUpScope)),
            "application/json");
        return;
      }
    }
  } else if (context.mcpNeedsToken && !bearerKnown(context, request)) {
    response.status = 401;
    response.set_header("WWW-Authenticate", "Bearer");
    response.set_content(
        messageJSON(errorMessage(nullptr, -32001, "missing or unknown bearer token")),
        "application/json");
    return;
  }
  if (request.method == "POST") {
    handlePost(context, request, response);
  } else if (request.method == "DELETE") {
    // On failure checkSession has already filled in the response, so there is no else branch.
    if (auto session = checkSession(context, request, response)) {
      context.sessions->close(*session);
      context.events->forget(*session);
      response.status = 200;
    }
  } else {
    handleGet(context, request, response);
  }
}

}  // namespace

// The nullptr becomes a JSON null, so the body carries "id":null even when the request had an id.
void failMCP(httplib::Response& response, int status, int code, const std::string& message) {
  response.status = status;
  response.set_content(messageJSON(errorMessage(nullptr, code, message)), "application/json");
}

std::optional<std::string> checkSession(Context& context, const httplib::Request& request,
                                        httplib::Response& response) {
  if (!request.has_header("Mcp-Session-Id")) {
    failMCP(response, 400, -32000, missingSessionText(context));
    return std::nullopt;
  }
  std::string id = request.get_header_value("Mcp-Session-Id");
  // This lookup also tells whether the session exists: no version means 404, while a missing
  // header above is 400.
  auto version = context.sessions->version(id);
  if (!version) {
    failMCP(response, 404, -32001, "Session not found");
    return std::nullopt;
  }
  if (!request.has_header("MCP-Protocol-Version")) {
    failMCP(response, 400, -32000, "Bad Request: MCP-Protocol-Version header is required");
    return std::nullopt;
  }
  std::string sent = request.get_header_value("MCP-Protocol-Version");
  // Being supported is not enough: a session opened with 2025-06-18 refuses a header of
  // 2025-11-25.
  if (sent != *version) {
    failMCP(response, 400, -32000,
            "Bad Request: Unsupported protocol version: " + sent + " (this session speaks " +
                *version + "; supported versions: " + supportedList + ")");
    return std::nullopt;
  }
  return id;
}

// Returning true for other kinds lets callers write event framing freely without it ending up in a
// JSON body.
bool MCPStream::write(std::string_view bytes) {
  if (!eventStream()) return true;
  return sink_->write(bytes.data(), bytes.size());
}

// Sends to one of three places: the kept body when there is no sink, the bare JSON, or one framed
// event. The first overwrites, so an earlier message is lost.
bool MCPStream::send(const base::JSONValue& message) {
  if (sink_ == nullptr) {
    body_ = messageJSON(message);
    return true;
  }
  if (kind_ == Kind::JSON) {
    std::string json = messageJSON(message);
    return sink_->write(json.data(), json.size());
  }
  return write("event: message\ndata: " + messageJSON(message) + "\n\n");
}

// A false result tells a waiting tool that the client has gone. Neither form changes the answer:
// JSON allows spaces before its value, and event stream readers skip lines that begin with a
// colon. Without a sink there is nothing to test, so the wait goes on.
bool MCPStream::keepAlive() {
  if (sink_ == nullptr) return true;
  return kind_ == Kind::JSON ? sink_->write(" ", 1) : write(": waiting\n\n");
}

std::string messageJSON(const base::JSONValue& message) { return base::writeCompactJSON(message); }

base::JSONArray builtInArray(const char* text) {
  auto parsed = base::parseJSON(text);
  if (!parsed || !parsed->isArray()) std::abort();  // the text is part of the program
  return parsed->asArray();
}

base::JSONValue resultMessage(const base::JSONValue& id, base::JSONValue result) {
  return base::JSONObject{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

base::JSONValue errorMessage(const base::JSONValue& id, int code, const std::string& message) {
  return base::JSONObject{{"error", base::JSONObject{{"code", code}, {"message", message}}},
                          {"id", id},
                          {"jsonrpc", "2.0"}};
}

// One handler serves all three methods, so recording and the token checks apply to each. It holds
// `context` by reference, which must outlive the server's use of it.
void installMCP(httplib::Server& server, Context& context) {
  auto handler = [&context](const httplib::Request& req, httplib::Response& res) {
    handle(context, req, res);
  };
  server.Post(mcpPath, handler);
  server.Delete(mcpPath, handler);
  server.Get(mcpPath, handler);
}

}  // namespace nimbrel::sandbox
