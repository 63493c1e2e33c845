// One MCP session over Streamable HTTP: initialize, the command's requests, DELETE at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "http/http_client.h"
#include "jsonrpc/jsonrpc_call.h"

namespace nimbrel::mcp {

// The revision asked for in initialize, and every revision accepted in its answer.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kKnownProtocolVersions[] = {"2025-03-26", "2025-06-18",
                                                              "2025-11-25"};

// The params of this client's initialize request.
base::JSONValue initializeParams();

struct sessionConfig {
  std::string url;
  std::string token;  // empty: no Authorization header
  // A token stored for this server alone: never sent to another origin, redirects included.
  bool tokenBoundToServer = false;
  http::HTTPClient client{std::chrono::seconds(30)};  // each request and its whole reply
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(2)};
  // Progress and log lines from the server; unset: they are dropped.
  std::function<void(std::string_view line)> onNotice;
};

class mcpSession {
 public:
  explicit mcpSession(sessionConfig config) : config_(std::move(config)) {}
  mcpSession(const mcpSession&) = delete;
  mcpSession& operator=(const mcpSession&) = delete;
  ~mcpSession() { close(); }

  // Opens the session on first use. A session the server has forgotten (404) is opened again
  // and the request resent, once per session object.
  base::Result<jsonrpc::JSONRPCResult> request(std::string_view method,
                                               const base::JSONValue* params);
  // DELETE of the session, when one was opened; failures are ignored.
  void close();

  const std::string& url() const { return config_.url; }
  const std::string& sessionID() const { return sessionID_; }
  const std::string& protocolVersion() const { return negotiated_; }
  // The WWW-Authenticate value of the last 401 reply ("" when it had none); nullopt when no
  // reply was a 401.
  const std::optional<std::string>& unauthorizedChallenge() const { return challenge_; }

 private:
  struct exchangeOutcome;
  base::Status open();
  base::Result<jsonrpc::JSONRPCResult> send(std::string_view method, const base::JSONValue* params,
                                            bool& expired);
  base::Status notify(std::string_view method, bool& expired);
  std::vector<std::pair<std::string, std::string>> headers(bool withBody) const;
  http::HTTPRequest newRequest(std::string body, std::string method = "POST") const;
  void noteStatus(const http::HTTPResponse& response);
  void handleMessage(const base::JSONValue& message,
                     std::chrono::steady_clock::time_point deadline);
  void answer(const base::JSONValue& id, std::string_view method,
              std::chrono::steady_clock::time_point deadline);

  sessionConfig config_;
  bool opened_ = false;
  bool renewed_ = false;
  std::string sessionID_;
  std::string negotiated_;
  std::int64_t nextID_ = 1;
  std::optional<std::string> challenge_;
};

}  // namespace nimbrel::mcp
