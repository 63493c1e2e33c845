// The stand-in gateway: JSON-RPC 2.0 over POST with tools/list and tools/call.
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

std::string errorReply(const base::JSONValue& id, int code, const std::string& message) {
  base::JSONObject error{{"code", code}, {"message", message}};
  return base::writeCompactJSON(
      base::JSONObject{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}});
}

std::string resultReply(const base::JSONValue& id, const std::string& resultJSON) {
  std::string out = R"({"id":)";
  base::appendCompactJSON(out, id);
  out += R"(,"jsonrpc":"2.0","result":)";
  out += resultJSON;
  out += '}';
  return out;
}

// The body of tools/call for the request, or a JSON-RPC error reply.
std::string callTool(Context& context, const base::JSONValue& id, const base::JSONValue* params) {
  const std::string* name = params != nullptr ? params->findString("name") : nullptr;
  if (name == nullptr) return errorReply(id, -32602, "Invalid params: name must be a string");
  const base::JSONValue* arguments = params->find("arguments");
  base::JSONValue none = base::JSONObject{};
  if (arguments == nullptr || arguments->isNull()) arguments = &none;
  if (!arguments->isObject()) {
    return errorReply(id, -32602, "Invalid params: arguments must be an object");
  }
  if (*name == eventToolName) {
    return resultReply(id, R"({"content":[{"text":"event recorded","type":"text"}]})");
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
    response.set_content(errorReply(nullptr, -32001, "missing or unknown bearer token"),
                         "application/json");
    return;
  }
  if (!body || !body->isObject()) {
    response.status = 400;
    response.set_content(errorReply(nullptr, -32700, "Parse error"), "application/json");
    return;
  }
  const base::JSONValue* idMember = body->find("id");
  base::JSONValue id = idMember != nullptr ? *idMember : base::JSONValue();
  const std::string* version = body->findString("jsonrpc");
  if (method == nullptr || version == nullptr || *version != "2.0") {
    response.status = 400;
    response.set_content(errorReply(id, -32600, "Invalid Request"), "application/json");
    return;
  }
  std::string reply;
  if (*method == "tools/list") {
    reply = resultReply(id, context.catalogue.listResultJSON());
  } else if (*method == "tools/call") {
    reply = callTool(context, id, params != nullptr && params->isObject() ? params : nullptr);
  } else {
    reply = errorReply(id, -32601, "Method not found: " + *method);
  }
  response.set_content(std::move(reply), "application/json");
}

}  // namespace

void installGateway(httplib::Server& server, Context& context) {
  server.Post(gatewayPath, [&context](const httplib::Request& req, httplib::Response& res) {
    handle(context, req, res);
  });
}

}  // namespace nimbrel::sandbox
