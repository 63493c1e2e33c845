/*
 * Describes in a document's meta which server was used and how it was reached. addProtocol amends
 * members the caller has already set, while mcpCommandMeta builds the whole object. Both set
 * jsonrpc_url from displayURL last, so it wins over the plain URL and over the null of a stdio
 * server.
 */
#include "cli/target_meta.h"

namespace nimbrel::cli {
namespace {

// A command decides first, so legacySSE matters only for a target reached by URL.
std::string_view transportName(const toolEndpoint& endpoint) {
  if (endpoint.command) return "stdio";
  return endpoint.legacySSE ? "sse" : "http";
}

}  // namespace

base::JSONValue textOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  return base::JSONValue(text);
}

// Here emplace adds a member only if it is absent, while insert_or_assign replaces what the caller
// put there. The order of the steps therefore decides the result.
void addProtocol(base::JSONObject& meta, const toolEndpoint& endpoint) {
  if (endpoint.protocol == config::protocolChoice::mcp) meta.emplace("protocol", "mcp");
  if (endpoint.protocol == config::protocolChoice::mcp && !endpoint.spokenVersion.empty()) {
    meta.emplace("protocol_version", endpoint.spokenVersion);
  }
  // A URL typed out says its transport only when it turned out to be the older one.
  if (endpoint.command || !endpoint.serverName.empty() || endpoint.legacySSE) {
    meta.emplace("transport", transportName(endpoint));
  }
  if (!endpoint.serverName.empty()) meta.emplace("server", endpoint.serverName);
  // A kept session always states its transport, even for a typed URL over plain http, which the
  // condition above leaves out.
  if (!endpoint.keptSession.empty()) {
    meta.insert_or_assign("session", endpoint.keptSession);
    meta.insert_or_assign("transport", transportName(endpoint));
    meta.insert_or_assign("gateway_env", nullptr);
    if (endpoint.url.empty()) meta.insert_or_assign("jsonrpc_url", nullptr);
  }
  // Not the gateway: no gateway environment, and a stdio server has no URL.
  if (endpoint.command || !endpoint.serverName.empty()) {
    meta.insert_or_assign("gateway_env", nullptr);
  }
  if (endpoint.command) meta.insert_or_assign("jsonrpc_url", nullptr);
  if (!endpoint.displayURL.empty()) meta.insert_or_assign("jsonrpc_url", endpoint.displayURL);
}

base::JSONObject mcpCommandMeta(const toolEndpoint& endpoint, std::string_view group,
                                std::string_view command) {
  base::JSONObject meta = {{"command", command},
                           {"credential_hint", textOrNull(endpoint.token.credentialHint)},
                           {"group", group},
                           {"jsonrpc_url", endpoint.url},
                           {"protocol", "mcp"},
                           {"protocol_version", textOrNull(endpoint.spokenVersion)},
                           {"token_source", textOrNull(endpoint.token.source)},
                           {"transport", transportName(endpoint)}};
  if (!endpoint.serverName.empty()) meta.emplace("server", endpoint.serverName);
  if (!endpoint.keptSession.empty()) meta.emplace("session", endpoint.keptSession);
  // Replaces the endpoint.url set above, since a stdio server is not reached by URL.
  if (endpoint.command) meta.insert_or_assign("jsonrpc_url", nullptr);
  if (!endpoint.displayURL.empty()) meta.insert_or_assign("jsonrpc_url", endpoint.displayURL);
  return meta;
}

}  // namespace nimbrel::cli
