#include "mcp/session.h"

#include <algorithm>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/version.h"
#include "mcp/notice_line.h"
#include "mcp/streamable_http_transport.h"

namespace nimbrel::mcp {
namespace {

using jsonrpc::JSONRPCResult;

std::unique_ptr<transport> httpTransportFor(const sessionConfig& config) {
  return std::make_unique<streamableHTTPTransport>(
      streamableHTTPConfig{.url = config.url,
                           .token = config.token,
                           .tokenBoundToServer = config.tokenBoundToServer,
                           .client = config.client,
                           .closeTimeout = config.closeTimeout});
}

// "MCP server at URL" over HTTP, `MCP server "name"` for stdio.
std::string serverPhrase(std::string_view kind, const std::string& peer) {
  if (kind == "stdio") return base::format("MCP server %q", peer);
  return base::format("MCP server at %s", peer);
}

// "A, B and C".
std::string knownVersionsText() {
  std::string text;
  const std::size_t count = std::size(kKnownProtocolVersions);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? " and " : ", ";
    text += kKnownProtocolVersions[i];
  }
  return text;
}

serverIdentity readServerIdentity(const base::JSONValue& result) {
  serverIdentity server;
  const base::JSONValue* info = result.find("serverInfo");
  if (info != nullptr) {
    server.name = base::stringMember(*info, "name");
    server.title = base::stringMember(*info, "title");
    server.version = base::stringMember(*info, "version");
  }
  server.instructions = base::stringMember(result, "instructions");
  const base::JSONValue* capabilities = result.find("capabilities");
  server.capabilities =
      capabilities != nullptr && capabilities->isObject() ? *capabilities : base::JSONObject{};
  return server;
}

}  // namespace

bool serverIdentity::offers(std::string_view feature) const {
  const base::JSONValue* entry = capabilities.isObject() ? capabilities.find(feature) : nullptr;
  return entry != nullptr && !entry->isNull();
}

base::Status requireFeature(mcpSession& session, std::string_view feature) {
  if (auto started = session.start(); !started) return started;
  if (session.server().offers(feature)) return {};
  return base::fail("%s offers no %s (its capabilities do not name them)",
                    serverPhrase(session.transportKind(), session.peer()), feature);
}

base::JSONValue initializeParams() {
  return base::JSONObject{
      {"capabilities", base::JSONObject{}},
      {"clientInfo", base::JSONObject{{"name", "nimbrel-cli"}, {"version", base::cliVersion}}},
      {"protocolVersion", kProtocolVersion},
  };
}

mcpSession::mcpSession(sessionConfig config)
    : link_(httpTransportFor(config)),
      options_{.timeout = config.client.timeout,
               .onNotice = std::move(config.onNotice),
               .logLevel = std::move(config.logLevel)} {}

mcpSession::mcpSession(std::unique_ptr<transport> link, sessionOptions options)
    : link_(std::move(link)), options_(std::move(options)) {}

base::Result<JSONRPCResult> mcpSession::request(std::string_view method,
                                                const base::JSONValue* params) {
  for (;;) {
    if (!opened_) {
      if (auto status = open(); !status) return std::unexpected(status.error());
    }
    auto result = exchange(method, params);
    if (result || renewed_ || !link_->lostSession()) return result;
    // The server forgot the session: the next initialize goes without the old id.
    renewed_ = true;
    opened_ = false;
    negotiated_.clear();
    link_->forget();
  }
}

base::Status mcpSession::start() {
  if (opened_) return {};
  return open();
}

base::Status mcpSession::open() {
  const base::JSONValue params = initializeParams();
  auto result = exchange("initialize", &params);
  if (!result) return std::unexpected(result.error());
  const std::string* version = *result ? (*result)->findString("protocolVersion") : nullptr;
  if (version == nullptr) {
    return base::fail("initialize result from %s has no protocolVersion", link_->peer());
  }
  if (std::ranges::find(kKnownProtocolVersions, *version) == std::end(kKnownProtocolVersions)) {
    return base::fail("%s speaks protocol version %q; this program speaks %s",
                      serverPhrase(link_->kind(), link_->peer()), *version, knownVersionsText());
  }
  negotiated_ = *version;
  server_ = readServerIdentity(**result);
  link_->negotiated(negotiated_);
  if (auto status = notify("notifications/initialized"); !status) return status;
  opened_ = true;
  // Only a server that declares logging takes the request; to any other it is an error.
  if (!options_.logLevel.empty() && server_.offers("logging")) {
    const base::JSONValue params = base::JSONObject{{"level", options_.logLevel}};
    auto set = exchange("logging/setLevel", &params);
    if (!set) return std::unexpected(base::errorf("logging/setLevel: %w", set.error()));
  }
  return {};
}

base::Status mcpSession::notify(std::string_view method) {
  std::string body = R"({"jsonrpc":"2.0","method":)";
  base::appendCompactJSON(body, base::JSONValue(method));
  body += '}';
  return link_->send(outgoingMessage{std::move(body), std::string(method), std::nullopt},
                     deadlineClock::now() + options_.timeout);
}

base::Result<JSONRPCResult> mcpSession::exchange(std::string_view method,
                                                 const base::JSONValue* params) {
  const std::int64_t id = nextID_++;
  const auto deadline = deadlineClock::now() + options_.timeout;
  outgoingMessage message{jsonrpc::requestDocument(id, method, params), std::string(method), id};
  if (auto sent = link_->send(message, deadline); !sent) return std::unexpected(sent.error());
  for (;;) {
    auto in = link_->next(deadline);
    if (!in) return std::unexpected(in.error());
    const base::JSONValue& received = *in->message;
    if (in->answers == id || (jsonrpc::hasID(received, id) && received.find("method") == nullptr)) {
      return jsonrpc::resultOfResponse(std::move(in->message));
    }
    handleMessage(received, deadline);
  }
}

void mcpSession::handleMessage(const base::JSONValue& message, deadlineClock::time_point deadline) {
  const std::string* method = message.findString("method");
  if (method == nullptr) return;  // a response to something else
  if (const base::JSONValue* id = message.find("id"); id != nullptr && !id->isNull()) {
    answer(*id, *method, deadline);
    return;
  }
  if (options_.onNotice) {
    if (auto line = noticeLine(message)) options_.onNotice(*line);
  }
}

void mcpSession::answer(const base::JSONValue& id, std::string_view method,
                        deadlineClock::time_point deadline) {
  std::string body = R"({"id":)";
  base::appendCompactJSON(body, id);
  if (method == "ping") {
    body += R"(,"jsonrpc":"2.0","result":{}})";
  } else {
    // This client offers no capabilities, so every other request is unknown to it.
    body += R"(,"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})";
  }
  // Best effort: our own response may still arrive, and if not, its absence is the error.
  (void)link_->send(outgoingMessage{std::move(body), "", std::nullopt}, deadline);
}

void mcpSession::close() {
  if (closed_) return;
  closed_ = true;
  link_->close();
  opened_ = false;
}

}  // namespace nimbrel::mcp
