// The sandbox's MCP endpoint: Streamable HTTP with sessions, as servers on the reference SDK
// answer, but strict about the headers a client must send.
#include <algorithm>
#include <charconv>
#include <memory>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {

namespace {

constexpr std::string_view supportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};
constexpr std::string_view fallbackVersion = "2025-06-18";
constexpr const char* supportedList = "2025-11-25, 2025-06-18, 2025-03-26";

bool isSupported(std::string_view version) {
  for (auto v : supportedVersions) {
    if (v == version) return true;
  }
  return false;
}

void fail(httplib::Response& response, int status, int code, const std::string& message) {
  response.status = status;
  response.set_content(messageJSON(errorMessage(nullptr, code, message)), "application/json");
}

bool bearerKnown(Context& context, const httplib::Request& request) {
  std::string header = request.get_header_value("Authorization");
  if (header.size() < 7 || !base::equalsIgnoreCaseASCII(header.substr(0, 7), "bearer ")) {
    return false;
  }
  return context.state.tokenKind(header.substr(7)) != TokenKind::Unknown;
}

bool acceptsBoth(const httplib::Request& request) {
  std::string accept = request.get_header_value("Accept");
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/event-stream") != std::string::npos;
}

std::string missingSessionText(Context& context) {
  if (!context.mcp->missingSessionMessage.empty()) return context.mcp->missingSessionMessage;
  return context.sessions->everOpened() ? "Bad Request: Mcp-Session-Id header is required"
                                        : "Bad Request: Server not initialized";
}

// The session a request names, after its checks; nullopt when `response` holds the failure.
std::optional<std::string> checkSession(Context& context, const httplib::Request& request,
                                        httplib::Response& response) {
  if (!request.has_header("Mcp-Session-Id")) {
    fail(response, 400, -32000, missingSessionText(context));
    return std::nullopt;
  }
  std::string id = request.get_header_value("Mcp-Session-Id");
  auto version = context.sessions->version(id);
  if (!version) {
    fail(response, 404, -32001, "Session not found");
    return std::nullopt;
  }
  if (!request.has_header("MCP-Protocol-Version")) {
    fail(response, 400, -32000, "Bad Request: MCP-Protocol-Version header is required");
    return std::nullopt;
  }
  std::string sent = request.get_header_value("MCP-Protocol-Version");
  if (sent != *version) {
    fail(response, 400, -32000,
         "Bad Request: Unsupported protocol version: " + sent + " (this session speaks " +
             *version + "; supported versions: " + supportedList + ")");
    return std::nullopt;
  }
  return id;
}

base::JSONValue listPage(Context& context, const base::JSONValue& id,
                         const base::JSONValue& params) {
  auto listed = base::parseJSON(*context.catalogue.listResultJSON(), {.keepNumberText = true});
  base::JSONArray tools = listed->find("tools")->asArray();
  for (auto& tool : scriptedToolDefinitions()) tools.push_back(std::move(tool));
  std::size_t size = static_cast<std::size_t>(context.mcp->pageSize);
  if (size == 0) return resultMessage(id, base::JSONObject{{"tools", std::move(tools)}});

  std::size_t page = 0;
  if (const base::JSONValue* cursor = params.find("cursor")) {
    std::string text = cursor->isString() ? cursor->asString() : "";
    auto digits = std::string_view(text).substr(std::min<std::size_t>(5, text.size()));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
    if (!text.starts_with("page-") || ec != std::errc() || end != digits.data() + digits.size() ||
        page == 0 || page * size >= tools.size()) {
      return errorMessage(id, -32602, "Invalid params: unknown cursor");
    }
  }
  std::size_t from = page * size;
  std::size_t to = std::min(tools.size(), from + size);
  base::JSONObject result{{"tools", base::JSONArray(tools.begin() + static_cast<long>(from),
                                                    tools.begin() + static_cast<long>(to))}};
  if (to < tools.size()) {
    result.emplace("nextCursor",
                   "page-" + std::to_string(context.mcp->repeatCursor ? 1 : page + 1));
  }
  return resultMessage(id, std::move(result));
}

base::JSONValue initializeResult(Context& context, const base::JSONValue& params,
                                 std::string& version) {
  const std::string* asked = params.findString("protocolVersion");
  version = !context.mcp->protocolVersion.empty()     ? context.mcp->protocolVersion
            : asked != nullptr && isSupported(*asked) ? *asked
                                                      : std::string(fallbackVersion);
  return base::JSONObject{
      {"capabilities", base::JSONObject{{"tools", base::JSONObject{{"listChanged", false}}}}},
      {"protocolVersion", version},
      {"serverInfo", base::JSONObject{{"name", "nimbrel-sandbox"}, {"version", "1.0.0"}}}};
}

void reply(Context& context, httplib::Response& response, std::shared_ptr<base::JSONValue> body,
           std::string tool) {
  const base::JSONValue id = *body->find("id");
  if (!context.mcp->sse) {
    MCPStream stream(nullptr);
    if (tool.empty()) {
      stream.send(*body);
    } else {
      const base::JSONValue* params = body->find("params");
      runScriptedTool(context, tool, id, *params, stream);
    }
    response.set_content(stream.body(), "application/json");
    return;
  }
  response.set_header("Cache-Control", "no-cache");
  response.set_chunked_content_provider(
      "text/event-stream", [&context, body, tool](std::size_t, httplib::DataSink& sink) {
        MCPStream stream(&sink);
        // Newer servers open with a priming event: an id and no data.
        stream.write(": nimbrel-sandbox\n\nid: 0\ndata:\n\n");
        if (tool.empty()) {
          stream.send(*body);
        } else {
          runScriptedTool(context, tool, *body->find("id"), *body->find("params"), stream);
        }
        sink.done();
        return true;
      });
}

void handlePost(Context& context, const httplib::Request& request, httplib::Response& response) {
  if (context.mcp->checkAccept && !acceptsBoth(request)) {
    fail(response, 406, -32000,
         "Not Acceptable: Client must accept both application/json and text/event-stream");
    return;
  }
  std::string contentType = request.get_header_value("Content-Type");
  if (!contentType.starts_with("application/json")) {
    fail(response, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  auto body = base::parseJSON(request.body, {.keepNumberText = true});
  if (!body || !body->isObject()) {
    fail(response, 400, -32700, "Parse error: Invalid JSON");
    return;
  }
  const std::string* method = body->findString("method");
  const base::JSONValue* id = body->find("id");
  base::JSONValue noParams = base::JSONObject{};
  const base::JSONValue* params = body->find("params");
  if (params == nullptr || !params->isObject()) params = &noParams;

  if (method != nullptr && *method == "initialize") {
    if (request.has_header("Mcp-Session-Id")) {
      fail(response, 400, -32600, "Invalid Request: initialize must not name a session");
      return;
    }
    if (id == nullptr) {
      fail(response, 400, -32600, "Invalid Request: initialize needs an id");
      return;
    }
    std::string version;
    base::JSONValue result = initializeResult(context, *params, version);
    response.set_header("Mcp-Session-Id", context.sessions->open(version));
    reply(context, response, std::make_shared<base::JSONValue>(resultMessage(*id, result)), "");
    return;
  }
  if (!checkSession(context, request, response)) return;
  if (method == nullptr) {  // the client's reply to a request we sent in a stream
    if (id != nullptr) context.sessions->deliver(base::writeCompactJSON(*id), *body);
    response.status = 202;
    return;
  }
  if (id == nullptr) {  // a notification
    response.status = 202;
    return;
  }
  if (*method == "tools/call") {
    const std::string* name = params->findString("name");
    if (name != nullptr && *name == "expire") {
      long times = 1;
      const base::JSONValue* arguments = params->find("arguments");
      const base::JSONValue* t = arguments != nullptr ? arguments->find("times") : nullptr;
      if (t != nullptr && t->isNumber()) times = static_cast<long>(t->asNumber());
      if (context.sessions->takeExpiry(times)) {
        context.sessions->close(request.get_header_value("Mcp-Session-Id"));
        fail(response, 404, -32001, "Session not found");
        return;
      }
    }
    if (name != nullptr && isScriptedTool(*name)) {
      reply(context, response, std::make_shared<base::JSONValue>(*std::move(body)), *name);
      return;
    }
  }
  base::JSONValue message;
  if (*method == "tools/list") {
    message = listPage(context, *id, *params);
  } else if (*method == "ping") {
    message = resultMessage(*id, base::JSONObject{});
  } else if (*method == "tools/call") {
    const std::string* name = params->findString("name");
    const base::JSONValue* arguments = params->find("arguments");
    base::JSONValue none = base::JSONObject{};
    if (arguments == nullptr || arguments->isNull()) arguments = &none;
    if (name == nullptr || !context.catalogue.has(*name)) {
      message = errorMessage(*id, -32602, "Unknown tool: " + (name ? *name : std::string()));
    } else if (!arguments->isObject()) {
      message = errorMessage(*id, -32602, "Invalid params: arguments must be an object");
    } else {
      auto parsed =
          base::parseJSON(*context.catalogue.call(*name, *arguments), {.keepNumberText = true});
      message = resultMessage(*id, *std::move(parsed));
    }
  } else {
    message = errorMessage(*id, -32601, "Method not found: " + *method);
  }
  reply(context, response, std::make_shared<base::JSONValue>(std::move(message)), "");
}

void handle(Context& context, const httplib::Request& request, httplib::Response& response) {
  context.state.recordRequest(describeRequest(request));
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
    if (auto session = checkSession(context, request, response)) {
      context.sessions->close(*session);
      response.status = 200;
    }
  } else {
    response.status = 405;
    response.set_header("Allow", "POST, DELETE");
    fail(response, 405, -32000, "Method not allowed.");
  }
}

}  // namespace

bool MCPStream::write(std::string_view bytes) {
  if (sink_ == nullptr) return true;
  return sink_->write(bytes.data(), bytes.size());
}

bool MCPStream::send(const base::JSONValue& message) {
  if (sink_ == nullptr) {
    body_ = messageJSON(message);
    return true;
  }
  return write("event: message\ndata: " + messageJSON(message) + "\n\n");
}

std::string messageJSON(const base::JSONValue& message) { return base::writeCompactJSON(message); }

base::JSONValue resultMessage(const base::JSONValue& id, base::JSONValue result) {
  return base::JSONObject{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

base::JSONValue errorMessage(const base::JSONValue& id, int code, const std::string& message) {
  return base::JSONObject{{"error", base::JSONObject{{"code", code}, {"message", message}}},
                          {"id", id},
                          {"jsonrpc", "2.0"}};
}

void installMCP(httplib::Server& server, Context& context) {
  auto handler = [&context](const httplib::Request& req, httplib::Response& res) {
    handle(context, req, res);
  };
  server.Post(mcpPath, handler);
  server.Delete(mcpPath, handler);
  server.Get(mcpPath, handler);
}

}  // namespace nimbrel::sandbox
