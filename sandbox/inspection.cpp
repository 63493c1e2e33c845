#include "base/text.h"
#include "routes.h"

namespace nimbrel::sandbox {

namespace {

// Added by the server library itself, not sent by the client.
bool isServerPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

base::JSONValue describeRequest(const httplib::Request& request) {
  base::JSONObject headers;
  bool authorization = false;
  for (const auto& [name, value] : request.headers) {
    if (isServerPseudoHeader(name)) continue;
    std::string key = base::toLowerASCII(name);
    if (key == "authorization") {
      authorization = true;
      continue;
    }
    auto it = headers.find(key);
    if (it == headers.end()) {
      headers.emplace(key, value);
    } else {
      it->second = it->second.asString() + ", " + value;
    }
  }
  base::JSONObject query;
  for (const auto& [name, value] : request.params) {
    if (!query.contains(name)) query.emplace(name, value);
  }
  // Benchmarks send large inputs; a thousand of them kept whole would exhaust memory.
  constexpr std::size_t keptBody = 1 << 20;
  base::JSONObject out;
  out.emplace("body", request.body.substr(0, keptBody));
  out.emplace("body_bytes", static_cast<long>(request.body.size()));
  out.emplace("has_authorization", authorization);
  out.emplace("headers", std::move(headers));
  out.emplace("method", request.method);
  out.emplace("path", request.path);
  out.emplace("query", std::move(query));
  return out;
}

void installInspection(httplib::Server& server, Context& context) {
  server.Get("/_sandbox/events", [&context](const httplib::Request&, httplib::Response& res) {
    res.set_content(context.state.eventsJSON() + "\n", "application/json");
  });
  server.Get("/_sandbox/mcp-log", [&context](const httplib::Request&, httplib::Response& res) {
    res.set_content(context.log->entriesJSON() + "\n", "application/json");
  });
  server.Get("/_sandbox/requests", [&context](const httplib::Request&, httplib::Response& res) {
    res.set_content(context.state.requestsJSON() + "\n", "application/json");
  });
  // Lets tests make a stored token refused while not due, or its renewal fail.
  auto onAuthorization = [&context](void (AuthorizationServer::*change)()) {
    return [&context, change](const httplib::Request&, httplib::Response& res) {
      if (context.authorization == nullptr) {
        res.status = 404;
        return;
      }
      (context.authorization->*change)();
      res.status = 204;
    };
  };
  server.Post("/_sandbox/oauth/forget-access-tokens",
              onAuthorization(&AuthorizationServer::forgetAccessTokens));
  server.Post("/_sandbox/oauth/revoke-refresh-tokens",
              onAuthorization(&AuthorizationServer::revokeRefreshTokens));
}

}  // namespace nimbrel::sandbox
