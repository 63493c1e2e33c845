// The stand-in gateway: JSON-RPC 2.0 over POST with tools/list and tools/call.
#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "routes.h"

namespace nimbrel::sandbox {

namespace {

constexpr const char* eventToolName = "mcp_event_report";

std::string bearerToken(const httplib::Request& request) {
  std::string header = request.get_header_value("Authorization");
  if (header.size() < 7 || !base::equalsIgnoreCaseASCII(header.substr(0, 7), "bearer ")) {
    return "";
  }
  return header.substr(7);
}

// A reply is a head, optionally followed by a shared result text and the closing brace, so a
// large result is never copied.
struct Reply {
  std::string head;
  Catalogue::Text result;
};

Reply errorReply(const base::JSONValue& id, int code, const std::string& message) {
  base::JSONObject error{{"code", code}, {"message", message}};
  return {base::writeCompactJSON(
              base::JSONObject{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}}),
          nullptr};
}

Reply resultReply(const base::JSONValue& id, Catalogue::Text result) {
  std::string head = R"({"id":)";
  base::appendCompactJSON(head, id);
  head += R"(,"jsonrpc":"2.0","result":)";
  return {std::move(head), std::move(result)};
}

void send(httplib::Response& response, Reply reply) {
  constexpr std::size_t streamFrom = 64 * 1024;
  std::size_t total = reply.head.size() + (reply.result ? reply.result->size() + 1 : 0);
  if (total < streamFrom) {
    std::string body = std::move(reply.head);
    if (reply.result) body += *reply.result + "}";
    response.set_content(body, "application/json");
    return;
  }
  // Streamed with a known length: no copy, and no compression (the server library would
  // otherwise compress a large reply at a speed that ruins any benchmark).
  auto parts = std::make_shared<Reply>(std::move(reply));
  response.set_content_provider(
      total, "application/json",
      [parts](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::string_view pieces[] = {parts->head, *parts->result, "}"};
        std::size_t end = offset + length;
        std::size_t start = 0;
        for (auto piece : pieces) {
          std::size_t pieceEnd = start + piece.size();
          if (offset < pieceEnd && start < end) {
            std::size_t from = std::max(offset, start) - start;
            std::size_t to = std::min(end, pieceEnd) - start;
            if (!sink.write(piece.data() + from, to - from)) return false;
          }
          start = pieceEnd;
        }
        return true;
      });
}

// tools/call for the request.
Reply callTool(Context& context, const base::JSONValue& id, const base::JSONValue* params) {
  const std::string* name = params != nullptr ? params->findString("name") : nullptr;
  if (name == nullptr) return errorReply(id, -32602, "Invalid params: name must be a string");
  const base::JSONValue* arguments = params->find("arguments");
  base::JSONValue none = base::JSONObject{};
  if (arguments == nullptr || arguments->isNull()) arguments = &none;
  if (!arguments->isObject()) {
    return errorReply(id, -32602, "Invalid params: arguments must be an object");
  }
  if (*name == eventToolName) {
    return resultReply(id, std::make_shared<const std::string>(
                               R"({"content":[{"text":"event recorded","type":"text"}]})"));
  }
  if (!context.catalogue.has(*name)) return errorReply(id, -32602, "Unknown tool: " + *name);
  return resultReply(id, context.catalogue.call(*name, *arguments));
}

void handle(Context& context, const httplib::Request& request, httplib::Response& response) {
  context.state.recordRequest(describeRequest(request));
  if (context.delayMs > 0 && context.stop.waitFor(std::chrono::milliseconds(context.delayMs))) {
    response.status = 503;
    return;
  }
  base::JSONReadOptions options;
  options.keepNumberText = true;  // arguments are echoed exactly as the client typed them
  auto body = base::parseJSON(request.body, options);
  const base::JSONValue* params = body && body->isObject() ? body->find("params") : nullptr;
  const std::string* method = body && body->isObject() ? body->findString("method") : nullptr;

  TokenKind kind = context.state.tokenKind(bearerToken(request));
  // Recorded before the token check, so a test can see a report sent with a wrong token.
  if (method != nullptr && *method == "tools/call" && params != nullptr) {
    if (const auto* name = params->findString("name"); name != nullptr && *name == eventToolName) {
      context.state.recordEvent(*params, kind);
    }
  }
  if (kind == TokenKind::Unknown) {
    response.status = 401;
    response.set_header("WWW-Authenticate", "Bearer");
    send(response, errorReply(nullptr, -32001, "missing or unknown bearer token"));
    return;
  }
  if (!body || !body->isObject()) {
    response.status = 400;
    send(response, errorReply(nullptr, -32700, "Parse error"));
    return;
  }
  const base::JSONValue* idMember = body->find("id");
  base::JSONValue id = idMember != nullptr ? *idMember : base::JSONValue();
  const std::string* version = body->findString("jsonrpc");
  if (method == nullptr || version == nullptr || *version != "2.0") {
    response.status = 400;
    send(response, errorReply(id, -32600, "Invalid Request"));
    return;
  }
  Reply reply;
  if (*method == "tools/list") {
    reply = resultReply(id, context.catalogue.listResultJSON());
  } else if (*method == "tools/call") {
    reply = callTool(context, id, params != nullptr && params->isObject() ? params : nullptr);
  } else {
    reply = errorReply(id, -32601, "Method not found: " + *method);
  }
  send(response, std::move(reply));
}

}  // namespace

void installGateway(httplib::Server& server, Context& context) {
  server.Post(gatewayPath, [&context](const httplib::Request& req, httplib::Response& res) {
    handle(context, req, res);
  });
}

}  // namespace nimbrel::sandbox
