// One MCP session: initialize, the command's requests, server requests answered, and the end;
// written once over the transport seam.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "http/http_client.h"
#include "jsonrpc/jsonrpc_call.h"
#include "mcp/elicitation.h"
#include "mcp/transport.h"

namespace nimbrel::mcp {

// The revision asked for in initialize, and every revision accepted in its answer.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kKnownProtocolVersions[] = {"2024-11-05", "2025-03-26",
                                                              "2025-06-18", "2025-11-25"};

// Whether this program speaks that revision (2026-07-28 included).
bool isKnownProtocolVersion(std::string_view version);

// The progress token request params ask with (_meta.progressToken), or nullptr.
const base::JSONValue* progressTokenIn(const base::JSONValue* params);

// The params of this client's initialize request.
base::JSONValue initializeParams(std::string_view version = kProtocolVersion,
                                 base::JSONValue capabilities = base::JSONObject{});

// Makes a transport anew: the stdio server again after a probe it did not survive, or the older
// HTTP+SSE transport for a server that refused Streamable HTTP.
using transportFactory = std::function<base::Result<std::unique_ptr<transport>>()>;

// A session over Streamable HTTP, as most callers want it.
struct sessionConfig {
  std::string url;
  std::string token;  // empty: no Authorization header
  // A token stored for this server alone: never sent to another origin, redirects included.
  bool tokenBoundToServer = false;
  http::HTTPClient client{std::chrono::seconds(30)};  // each request and its whole reply
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(2)};
  // Progress and log lines from the server; unset: they are dropped.
  std::function<void(std::string_view line)> onNotice;
  // The method of every notification the server sends.
  std::function<void(std::string_view method)> onNotification;
  std::string logLevel;  // sent with logging/setLevel when the server logs; "" = none
  // The revision to speak without asking ("" = 2026-07-28 first, then initialize).
  std::string protocolVersion;
  std::string knownVersion;
  elicitationPolicy elicitation = elicitationPolicy::none;
  transportFactory fallback;  // the older HTTP+SSE transport at the same URL; unset: none
};

struct sessionOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // each request and its reply
  std::function<void(std::string_view line)> onNotice;
  std::function<void(std::string_view method)> onNotification;
  std::string logLevel;
  std::string protocolVersion;  // --protocol-version: this revision and no other
  // What an earlier session of the command found: spoken without the search, but an answer
  // naming another revision is taken.
  std::string knownVersion;
  // How long a stdio server may take to answer the server/discover probe; silence means it
  // speaks only the initialize-based revisions.
  std::chrono::milliseconds probeTimeout{std::chrono::seconds(2)};
  // Declared and used to answer the server's questions; none: no elicitation is declared.
  elicitationPolicy elicitation = elicitationPolicy::none;
  // stdio: the server started again when it did not survive the probe. HTTP: the older
  // transport, when initialize is refused with 400, 404 or 405.
  transportFactory restart;
  transportFactory fallback;
};

// The levels of logging/setLevel (RFC 5424's, lowest first).
inline constexpr std::string_view kLogLevels[] = {"debug", "info",     "notice", "warning",
                                                  "error", "critical", "alert",  "emergency"};

// What a server says about itself in its initialize result.
struct serverIdentity {
  std::string name;
  std::string title;
  std::string version;
  std::string instructions;
  base::JSONValue capabilities;  // an object; null before the session is open
  std::string protocolVersion;   // the revision spoken with it
  std::string transport;         // "http", "sse" or "stdio"
  // Whether capabilities names `feature` ("resources", "prompts", "logging", ...).
  bool offers(std::string_view feature) const;
};

// What one of several callers of a session brings to its request.
struct requestHooks {
  // The request's own progress and log lines (its reply stream's, or those naming its progress
  // token); unset: the session's onNotice.
  std::function<void(std::string_view line)> onNotice;
  // Set by another thread, then wakeAll(): the request is given up (EINTR) and the server told
  // it is cancelled.
  const std::atomic<bool>* abandoned = nullptr;
};

// A session another process keeps open (a kept session's keeper): requests go to it whole, and
// it says what the server is.
class sessionRelay {
 public:
  virtual ~sessionRelay() = default;
  virtual base::Result<jsonrpc::JSONRPCResult> request(std::string_view method,
                                                       const base::JSONValue* params) = 0;
  virtual const serverIdentity& server() const = 0;
  virtual const std::string& peer() const = 0;
  virtual void close() = 0;
  // The definition of tool `name` as the keeper handed it along with the last tools/call
  // answer, from the list it holds; nullptr when it did not.
  virtual const base::JSONValue* knownTool(std::string_view /*name*/) const { return nullptr; }
};

// Several threads may send requests at once (a kept session's keeper): each waits for its own
// answer, one of them reading for all at a time.
class mcpSession {
 public:
  explicit mcpSession(sessionConfig config);
  mcpSession(std::unique_ptr<transport> link, sessionOptions options);
  explicit mcpSession(std::unique_ptr<sessionRelay> relay);
  mcpSession(const mcpSession&) = delete;
  mcpSession& operator=(const mcpSession&) = delete;
  ~mcpSession() { close(); }

  // Opens the session on first use. A session the server has forgotten (HTTP 404) is opened
  // again and the request resent, once per request.
  base::Result<jsonrpc::JSONRPCResult> request(std::string_view method,
                                               const base::JSONValue* params,
                                               const requestHooks* hooks = nullptr);
  // Ends every request in flight as a signal would, with `why` (EINTR): the server is told
  // they are cancelled.
  void interruptAll(std::string why);
  // Makes every request in flight look at its hooks' `abandoned` again.
  void wakeAll();
  // Opens the session unless it is open, so that what the server offers can be read first.
  base::Status start();
  // Ends the session (HTTP: DELETE when one was opened; stdio: the server is stopped).
  void close();

  // The server in messages: its URL, or a stdio server's name.
  const std::string& peer() const { return relay_ ? relay_->peer() : link_->peer(); }
  std::string_view transportKind() const {
    return relay_ ? std::string_view(server_.transport) : link_->kind();
  }
  const std::string& protocolVersion() const { return negotiated_; }
  // A relay's knownTool; nullptr for a session of this process.
  const base::JSONValue* relayedTool(std::string_view name) const {
    return relay_ ? relay_->knownTool(name) : nullptr;
  }
  // From the initialize result (a relay's, as it said); empty before the session is open.
  const serverIdentity& server() const { return server_; }
  // What server() holds, read while requests may open the session again on other threads.
  base::JSONValue serverCapabilities();
  // Handles what the server sent since the last request (notifications, pings), without
  // waiting; over HTTP only what a notification stream brought.
  void drainPending();
  // For a client that stays (a kept session's keeper): a stream open for the server's
  // notifications between requests, where the transport has one (Streamable HTTP's GET), and
  // connections kept for the next request. Whether the server keeps that stream open.
  void stayOpen();
  bool hearsNotifications();
  // A local server that has exited or closed its output: the session can do no more. Not
  // known while a request reads.
  bool serverGone();

 private:
  base::Status open();
  base::Status initialize(std::string_view version);
  base::Status discover(std::chrono::milliseconds timeout);
  base::Status probe();
  base::Result<jsonrpc::JSONRPCResult> exchange(std::string_view method,
                                                const base::JSONValue* params,
                                                std::chrono::milliseconds timeout,
                                                const requestHooks* hooks = nullptr);
  base::Status sendMessage(const outgoingMessage& message, deadlineClock::time_point deadline);
  base::Result<incomingMessage> awaitAnswer(std::int64_t id, deadlineClock::time_point deadline,
                                            std::chrono::milliseconds timeout);
  base::Status readMessage(deadlineClock::time_point deadline);
  void dispatch(incomingMessage in, deadlineClock::time_point deadline);
  base::Result<jsonrpc::JSONRPCResult> modernRefusal(const base::Error& failure);
  base::Result<jsonrpc::JSONRPCResult> modernAnswer(std::shared_ptr<const base::JSONValue> reply);
  base::Status notify(std::string_view method);
  void cancel(std::int64_t id, const base::Error& why);
  void handleMessage(const base::JSONValue& message, deadlineClock::time_point deadline,
                     std::optional<std::int64_t> stream = std::nullopt);
  struct waiter;
  waiter* waiterFor(const base::JSONValue& message, std::optional<std::int64_t> stream,
                    bool& ended);
  void answer(const base::JSONValue& request, deadlineClock::time_point deadline,
              std::optional<std::int64_t> stream);
  base::JSONValue answerQuestion(const base::JSONValue* params);
  base::Result<jsonrpc::JSONRPCResult> askWithAnswers(std::string_view method,
                                                      const base::JSONValue* params,
                                                      const requestHooks* hooks);
  base::Result<jsonrpc::JSONRPCResult> resending(std::string_view method,
                                                 const base::JSONValue* params,
                                                 const requestHooks* hooks);

  std::unique_ptr<transport> link_;
  std::unique_ptr<sessionRelay> relay_;
  sessionOptions options_;
  std::atomic<bool> opened_{false};
  bool closed_ = false;
  bool modern_ = false;  // 2026-07-28: no handshake, every request carries its envelope
  std::string negotiated_;
  std::string remembered_;              // the revision of the first opening
  std::vector<std::string> supported_;  // from the last -32022 answer
  serverIdentity server_;
  std::atomic<std::int64_t> nextID_{1};

  // A request waiting for its answer.
  struct waiter {
    const requestHooks* hooks = nullptr;
    bool givenUp() const {
      return hooks != nullptr && hooks->abandoned != nullptr && *hooks->abandoned;
    }
    std::string progressToken;  // compact JSON; "" when it asked for no progress
    std::optional<incomingMessage> answer;
    bool questionRefused = false;  // the server asked a question without --elicitation
  };
  // Opening and opening again take it alone; requests share it.
  std::shared_mutex openMu_;
  std::uint64_t generation_ = 0;  // counts the openings
  std::mutex linkMu_;             // every call on link_ but wake()
  std::mutex stateMu_;            // what follows
  std::condition_variable changed_;
  std::map<std::int64_t, waiter> waiting_;
  bool reading_ = false;  // a request reads for all
  int sending_ = 0;       // requests waiting for the link to send
  std::optional<std::string> interrupted_;
};

// Fails naming the server when it does not offer `feature`, opening the session first.
base::Status requireFeature(mcpSession& session, std::string_view feature);

}  // namespace nimbrel::mcp
