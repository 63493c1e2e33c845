#include "mcp/session.h"

#include <algorithm>
#include <cerrno>
#include <ranges>

#include "base/format.h"
#include "base/interrupt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/version.h"
#include "mcp/modern_errors.h"
#include "mcp/modern_request.h"
#include "mcp/notice_line.h"
#include "mcp/streamable_http_transport.h"

namespace nimbrel::mcp {
namespace {

using jsonrpc::JSONRPCResult;

// Each step of giving up a request: the cancellation, then the session's end.
constexpr auto kCancelTimeout = std::chrono::seconds(2);
// Rounds of answers to a 2026-07-28 server's questions before the request is given up.
constexpr int kMaxQuestionRounds = 5;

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
  for (std::string_view version : kKnownProtocolVersions) text += std::string(version) + ", ";
  return text.substr(0, text.size() - 2) + " and " + std::string(kModernProtocolVersion);
}

// Servers of the older HTTP+SSE transport refuse the POST of initialize with 400, 404 or 405;
// a 2026-07-28 server's refusal says so in its body.
bool refusedAsOlderServer(const base::Error& failure) {
  const base::HTTPFailure* reply = base::findHTTPFailure(failure);
  if (reply == nullptr || (reply->status != 400 && reply->status != 404 && reply->status != 405)) {
    return false;
  }
  auto body = base::parseJSON(reply->body);
  return !body || !isModernError(*body);
}

// True when the error, or one of its causes, is a JSON-RPC error the server answered.
bool fromPeer(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause())
    if (e->peerCode() != 0) return true;
  return false;
}

// A 2026-07-28 server's discover result keeps serverInfo in _meta.
serverIdentity readServerIdentity(const base::JSONValue& result) {
  serverIdentity server;
  const base::JSONValue* info = result.find("serverInfo");
  if (info == nullptr) {
    const base::JSONValue* meta = result.find("_meta");
    info = meta != nullptr && meta->isObject() ? meta->find("io.modelcontextprotocol/serverInfo")
                                               : nullptr;
  }
  if (info != nullptr && !info->isObject()) info = nullptr;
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

// The params' progress token as compact JSON; "" when there is none.
std::string progressTokenOf(const base::JSONValue* params) {
  const base::JSONValue* token = progressTokenIn(params);
  return token != nullptr ? base::writeCompactJSON(*token) : std::string();
}

}  // namespace

const base::JSONValue* progressTokenIn(const base::JSONValue* params) {
  const base::JSONValue* meta =
      params != nullptr && params->isObject() ? params->find("_meta") : nullptr;
  return meta != nullptr && meta->isObject() ? meta->find("progressToken") : nullptr;
}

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

bool isKnownProtocolVersion(std::string_view version) {
  return version == kModernProtocolVersion ||
         std::ranges::find(kKnownProtocolVersions, version) != std::end(kKnownProtocolVersions);
}

base::JSONValue initializeParams(std::string_view version, base::JSONValue capabilities) {
  return base::JSONObject{
      {"capabilities", std::move(capabilities)},
      {"clientInfo", base::JSONObject{{"name", "nimbrel-cli"}, {"version", base::cliVersion}}},
      {"protocolVersion", version},
  };
}

mcpSession::mcpSession(sessionConfig config)
    : link_(httpTransportFor(config)),
      options_{.timeout = config.client.timeout,
               .onNotice = std::move(config.onNotice),
               .onNotification = std::move(config.onNotification),
               .logLevel = std::move(config.logLevel),
               .protocolVersion = std::move(config.protocolVersion),
               .knownVersion = std::move(config.knownVersion),
               .elicitation = config.elicitation,
               .fallback = std::move(config.fallback)} {}

mcpSession::mcpSession(std::unique_ptr<transport> link, sessionOptions options)
    : link_(std::move(link)), options_(std::move(options)) {}

mcpSession::mcpSession(std::unique_ptr<sessionRelay> relay) : relay_(std::move(relay)) {
  server_ = relay_->server();
  negotiated_ = server_.protocolVersion;
  opened_ = true;
}

base::Result<JSONRPCResult> mcpSession::request(std::string_view method,
                                                const base::JSONValue* params,
                                                const requestHooks* hooks) {
  if (relay_) return relay_->request(method, params);
  bool renewed = false;
  for (;;) {
    if (!opened_) {
      std::unique_lock alone(openMu_);
      if (!opened_) {
        if (auto status = open(); !status) return std::unexpected(status.error());
      }
    }
    std::shared_lock shared(openMu_);
    if (!opened_) continue;
    const std::uint64_t generation = generation_;
    auto result = modern_ ? askWithAnswers(method, params, hooks)
                          : exchange(method, params, options_.timeout, hooks);
    shared.unlock();
    if (result || renewed) return result;
    std::unique_lock alone(openMu_);
    renewed = true;
    // Another request already opened it again.
    if (generation_ != generation) continue;
    if (!link_->lostSession(result.error())) return result;
    // The server forgot the session: the next initialize goes without the old id.
    ++generation_;
    opened_ = false;
    negotiated_.clear();
    link_->forget();
  }
}

void mcpSession::interruptAll(std::string why) {
  {
    std::lock_guard state(stateMu_);
    interrupted_ = std::move(why);
  }
  wakeAll();
}

void mcpSession::wakeAll() {
  std::lock_guard state(stateMu_);
  if (link_ && reading_) link_->wake();
  changed_.notify_all();
}

base::JSONValue mcpSession::serverCapabilities() {
  std::shared_lock shared(openMu_);
  return server_.capabilities;
}

bool mcpSession::serverGone() {
  if (!link_) return false;
  std::unique_lock link(linkMu_, std::try_to_lock);
  if (!link.owns_lock()) return false;  // a request is using it, and will find out
  link_->checkGone();
  return link_->gone();
}

base::Status mcpSession::start() {
  if (opened_) return {};
  return open();
}

base::Status mcpSession::open() {
  // A session opened again (the server forgot the first) speaks what was found the first time.
  std::string pinned = options_.protocolVersion;
  if (pinned.empty()) pinned = remembered_.empty() ? options_.knownVersion : remembered_;
  if (pinned == kModernProtocolVersion) return discover(options_.timeout);
  if (!pinned.empty()) return initialize(pinned);
  // The older HTTP+SSE transport predates 2026-07-28: nothing to probe.
  if (link_->kind() == "sse") return initialize(kProtocolVersion);
  return probe();
}

// 2026-07-28 first; what the server answers tells its era.
base::Status mcpSession::probe() {
  const bool stdio = link_->kind() == "stdio";
  auto found = discover(stdio ? options_.probeTimeout : options_.timeout);
  if (found) return {};
  const base::Error& why = found.error();
  modern_ = false;
  negotiated_.clear();
  if (base::hasErrno(why, EINTR)) return std::unexpected(why);
  if (hasPeerCode(why, kUnsupportedVersion)) {
    // A server that speaks only revisions before 2026-07-28 may still say which.
    for (std::string_view version : kKnownProtocolVersions | std::views::reverse) {
      if (std::ranges::find(supported_, version) != supported_.end()) return initialize(version);
    }
    return base::fail("%s speaks none of this program's protocol versions: %w",
                      serverPhrase(link_->kind(), link_->peer()), why);
  }
  if (hasPeerCode(why, kHeaderMismatch) || hasPeerCode(why, kMissingCapabilities)) {
    return std::unexpected(why);
  }
  const base::HTTPFailure* reply = base::findHTTPFailure(why);
  if (reply != nullptr && (reply->status == 401 || reply->status == 403)) {
    return std::unexpected(why);
  }
  const bool refused = reply != nullptr && reply->status >= 400 && reply->status <= 499;
  if (!fromPeer(why) && !refused) {
    if (!stdio) return std::unexpected(why);  // unreachable or failing: not a sign of an era
    // A server that stops at an unknown first request is started again; a slow one that is
    // still there gets initialize (its late answer to the probe is ignored).
    if (link_->gone() && options_.restart) {
      link_->close();
      auto fresh = options_.restart();
      if (!fresh) return std::unexpected(fresh.error());
      link_ = std::move(*fresh);
    }
  }
  return initialize(kProtocolVersion);
}

base::Status mcpSession::discover(std::chrono::milliseconds timeout) {
  modern_ = true;
  negotiated_ = kModernProtocolVersion;
  auto result = exchange("server/discover", nullptr, timeout);
  if (!result) return std::unexpected(result.error());
  server_ =
      *result ? readServerIdentity(**result) : serverIdentity{.capabilities = base::JSONObject{}};
  server_.protocolVersion = negotiated_;
  server_.transport = link_->kind();
  remembered_ = negotiated_;
  opened_ = true;
  return {};
}

base::Status mcpSession::initialize(std::string_view asked) {
  modern_ = false;
  negotiated_.clear();
  const base::JSONValue params = initializeParams(asked, clientCapabilities(options_.elicitation));
  auto result = exchange("initialize", &params, options_.timeout);
  if (!result && options_.fallback && link_->kind() == "http" && remembered_.empty() &&
      refusedAsOlderServer(result.error())) {
    auto older = options_.fallback();
    if (!older) return std::unexpected(result.error());
    auto previous = std::move(link_);
    link_ = std::move(*older);
    auto again = exchange("initialize", &params, options_.timeout);
    if (!again) {
      // Not an older server either: the first refusal says what is wrong, unless the event
      // stream wants a sign-in.
      const base::HTTPFailure* reply = base::findHTTPFailure(again.error());
      const bool signIn = reply != nullptr && (reply->status == 401 || reply->status == 403);
      link_->close();
      link_ = std::move(previous);
      return std::unexpected(signIn ? again.error() : result.error());
    }
    previous->close();
    result = std::move(again);
  }
  if (!result) return std::unexpected(result.error());
  const std::string* version = *result ? (*result)->findString("protocolVersion") : nullptr;
  if (version == nullptr) {
    return base::fail("initialize result from %s has no protocolVersion", link_->peer());
  }
  if (std::ranges::find(kKnownProtocolVersions, *version) == std::end(kKnownProtocolVersions)) {
    return base::fail("%s speaks protocol version %q; this program speaks %s",
                      serverPhrase(link_->kind(), link_->peer()), *version, knownVersionsText());
  }
  if (!options_.protocolVersion.empty() && *version != options_.protocolVersion) {
    return base::fail("%s answered protocol version %q to --protocol-version %s",
                      serverPhrase(link_->kind(), link_->peer()), *version,
                      options_.protocolVersion);
  }
  negotiated_ = *version;
  server_ = readServerIdentity(**result);
  server_.protocolVersion = negotiated_;
  server_.transport = link_->kind();
  link_->negotiated(negotiated_);
  if (options_.elicitation != elicitationPolicy::none) link_->listenForQuestions();
  if (auto status = notify("notifications/initialized"); !status) return status;
  opened_ = true;
  remembered_ = negotiated_;
  // Only a server that declares logging takes the request; to any other it is an error.
  if (!options_.logLevel.empty() && server_.offers("logging")) {
    const base::JSONValue params = base::JSONObject{{"level", options_.logLevel}};
    auto set = exchange("logging/setLevel", &params, options_.timeout);
    if (!set) return std::unexpected(base::errorf("logging/setLevel: %w", set.error()));
  }
  return {};
}

base::Status mcpSession::notify(std::string_view method) {
  std::string body = R"({"jsonrpc":"2.0","method":)";
  base::appendCompactJSON(body, base::JSONValue(method));
  body += '}';
  return sendMessage(outgoingMessage{std::move(body), std::string(method), std::nullopt},
                     deadlineClock::now() + options_.timeout);
}

// A request that reads steps aside for the send.
base::Status mcpSession::sendMessage(const outgoingMessage& message,
                                     deadlineClock::time_point deadline) {
  {
    std::lock_guard state(stateMu_);
    ++sending_;
    if (reading_) link_->wake();
  }
  std::lock_guard link(linkMu_);
  {
    std::lock_guard state(stateMu_);
    --sending_;
  }
  changed_.notify_all();
  return link_->send(message, deadline);
}

// The answer to request `id`, read by this thread or, while another reads, handed over by it.
base::Result<incomingMessage> mcpSession::awaitAnswer(std::int64_t id,
                                                      deadlineClock::time_point deadline,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock state(stateMu_);
  for (;;) {
    waiter& mine = waiting_.at(id);
    if (mine.answer) return std::move(*mine.answer);
    if (interrupted_) return std::unexpected(base::Error(*interrupted_, EINTR));
    if (mine.givenUp()) return std::unexpected(base::Error("its caller has gone", EINTR));
    if (!reading_ && sending_ == 0) {
      reading_ = true;
      state.unlock();
      auto read = readMessage(deadline);
      state.lock();
      reading_ = false;
      changed_.notify_all();
      if (!read && !isWokenUp(read.error())) return std::unexpected(read.error());
      continue;
    }
    if (deadlineClock::now() >= deadline) {
      return std::unexpected(
          base::Error(base::format("%s did not answer within %s",
                                   serverPhrase(link_->kind(), link_->peer()), timeout),
                      ETIMEDOUT));
    }
    changed_.wait_until(state, deadline);
  }
}

base::Status mcpSession::readMessage(deadlineClock::time_point deadline) {
  std::lock_guard link(linkMu_);
  auto in = link_->next(deadline);
  if (!in) return std::unexpected(in.error());
  dispatch(std::move(*in), deadline);
  return {};
}

// An answer goes to the request that waits for it (none: it is dropped), anything else is
// handled here. Called with linkMu_ held.
void mcpSession::dispatch(incomingMessage in, deadlineClock::time_point deadline) {
  if (in.answers || (in.message != nullptr && in.message->find("method") == nullptr)) {
    std::lock_guard state(stateMu_);
    auto it = waiting_.end();
    if (in.answers) {
      it = waiting_.find(*in.answers);
    } else {
      it = std::ranges::find_if(
          waiting_, [&](const auto& entry) { return jsonrpc::hasID(*in.message, entry.first); });
    }
    if (it != waiting_.end()) {
      it->second.answer = std::move(in);
      changed_.notify_all();
    }
    return;
  }
  if (in.message != nullptr) handleMessage(*in.message, deadline, in.stream);
}

base::Result<JSONRPCResult> mcpSession::exchange(std::string_view method,
                                                 const base::JSONValue* params,
                                                 std::chrono::milliseconds timeout,
                                                 const requestHooks* hooks) {
  const std::int64_t id = nextID_++;
  const auto deadline = deadlineClock::now() + timeout;
  outgoingMessage message{.method = std::string(method), .id = id};
  if (modern_) {
    const base::JSONValue full = withRequestMeta(
        params, requestEnvelope{.protocolVersion = negotiated_,
                                .capabilities = clientCapabilities(options_.elicitation),
                                .logLevel = options_.logLevel});
    message.text = jsonrpc::requestDocument(id, method, &full);
    message.version = negotiated_;
    message.name = headerSafeValue(requestName(method, params));
  } else {
    message.text = jsonrpc::requestDocument(id, method, params);
  }
  {
    std::lock_guard state(stateMu_);
    waiting_[id] = waiter{.hooks = hooks, .progressToken = progressTokenOf(params)};
  }
  auto sent = sendMessage(message, deadline);
  auto in = sent ? awaitAnswer(id, deadline, timeout)
                 : base::Result<incomingMessage>(std::unexpected(sent.error()));
  bool questionRefused = false;
  {
    std::lock_guard state(stateMu_);
    questionRefused = waiting_.at(id).questionRefused;
    waiting_.erase(id);
  }
  if (!sent) return std::unexpected(sent.error());
  if (in && in->failure) in = std::unexpected(std::move(*in->failure));
  auto result = [&]() -> base::Result<JSONRPCResult> {
    if (!in) {
      // From the first signal on, a second one ends the program without waiting for clean-up;
      // a request given up without one (its caller left) changes nothing about signals.
      if (base::hasErrno(in.error(), EINTR) && base::pendingInterrupt() != 0) {
        base::allowSecondInterrupt();
      }
      const bool cut = base::hasErrno(in.error(), EINTR) || base::hasErrno(in.error(), ETIMEDOUT);
      if (cut && method != "initialize" && method != "server/discover") cancel(id, in.error());
      return modern_ ? modernRefusal(in.error()) : std::unexpected(in.error());
    }
    if (modern_) return modernAnswer(std::move(in->message));
    return jsonrpc::resultOfResponse(std::move(in->message));
  }();
  if (!result && questionRefused) {
    return base::fail(
        "%w (the server asked a question; --elicitation decline or --elicitation defaults "
        "answers it)",
        result.error());
  }
  return result;
}

// A 2026-07-28 server refuses a request with an HTTP 4xx whose body is the JSON-RPC error: the
// error is what the user needs, the status stays as data.
base::Result<JSONRPCResult> mcpSession::modernRefusal(const base::Error& failure) {
  const base::HTTPFailure* reply = base::findHTTPFailure(failure);
  // An authorization refusal stays an HTTP failure: sign-in is decided on it.
  if (reply == nullptr || (reply->status != 400 && reply->status != 404)) {
    return std::unexpected(failure);
  }
  auto body = base::parseJSON(reply->body);
  const base::JSONValue* error = body && body->isObject() ? body->find("error") : nullptr;
  if (error == nullptr || !error->isObject()) {
    return std::unexpected(failure);
  }
  auto answer = modernAnswer(std::make_shared<const base::JSONValue>(std::move(*body)));
  if (answer) return std::unexpected(failure);
  return std::unexpected(std::move(answer.error()).withHTTPFailure(*reply));
}

base::Result<JSONRPCResult> mcpSession::modernAnswer(std::shared_ptr<const base::JSONValue> reply) {
  if (isModernError(*reply)) {
    std::lock_guard state(stateMu_);
    supported_ = supportedVersions(*reply);
  }
  const std::string phrase = serverPhrase(link_->kind(), link_->peer());
  if (hasErrorCode(*reply, kMissingCapabilities)) {
    const std::string needed = base::join(requiredCapabilities(*reply), ", ");
    auto refusal = jsonrpc::resultOfResponse(std::move(reply));
    const bool questions = needed.find("elicitation") != std::string::npos &&
                           options_.elicitation == elicitationPolicy::none;
    return base::fail("%s needs client capabilities this program did not declare (%s): %w%s",
                      phrase, needed, refusal.error(),
                      questions ? "; --elicitation decline or --elicitation defaults answers its "
                                  "questions"
                                : "");
  }
  if (hasErrorCode(*reply, kUnsupportedVersion)) {
    const std::string offered = [&] {
      std::lock_guard state(stateMu_);
      return base::join(supported_, ", ");
    }();
    auto refusal = jsonrpc::resultOfResponse(std::move(reply));
    return base::fail("%s does not speak protocol version %s (it offers %s): %w", phrase,
                      negotiated_, offered.empty() ? std::string("no list") : offered,
                      refusal.error());
  }
  if (hasErrorCode(*reply, kHeaderMismatch)) {
    auto refusal = jsonrpc::resultOfResponse(std::move(reply));
    return base::fail("%s refused the request's MCP headers: %w", phrase, refusal.error());
  }
  auto result = jsonrpc::resultOfResponse(std::move(reply));
  if (!result || !*result) return result;
  auto kind = readResultType(**result);
  if (!kind) return base::fail("result from %s: %w", phrase, kind.error());
  return result;
}

base::JSONValue mcpSession::answerQuestion(const base::JSONValue* params) {
  elicitationAnswer answer =
      answerElicitation(params != nullptr ? *params : base::JSONValue(), options_.elicitation);
  if (!answer.warning.empty() && options_.onNotice) options_.onNotice(answer.warning);
  return std::move(answer.result);
}

// 2026-07-28 cannot resume a stream: a request whose stream broke is sent again, once.
base::Result<JSONRPCResult> mcpSession::resending(std::string_view method,
                                                  const base::JSONValue* params,
                                                  const requestHooks* hooks) {
  auto result = exchange(method, params, options_.timeout, hooks);
  if (!result && base::hasErrno(result.error(), ECONNRESET)) {
    result = exchange(method, params, options_.timeout, hooks);
  }
  return result;
}

// A 2026-07-28 server asks its questions in the result; the request is sent again with the
// answers and the server's state, as a new request, a bounded number of times.
base::Result<JSONRPCResult> mcpSession::askWithAnswers(std::string_view method,
                                                       const base::JSONValue* params,
                                                       const requestHooks* hooks) {
  auto result = resending(method, params, hooks);
  base::JSONValue retry;
  for (int round = 1;; ++round) {
    if (!result || !*result) return result;
    auto kind = readResultType(**result);
    if (!kind || *kind == resultKind::complete) return result;
    const std::string phrase = serverPhrase(link_->kind(), link_->peer());
    if (options_.elicitation == elicitationPolicy::none) {
      return base::fail(
          "%s asks a question before it answers (input_required); --elicitation decline or "
          "--elicitation defaults answers it",
          phrase);
    }
    if (round > kMaxQuestionRounds) {
      return base::fail("%s still asks questions after %d rounds of answers", phrase,
                        kMaxQuestionRounds);
    }
    base::JSONObject answers;
    const base::JSONValue* asked = (*result)->find("inputRequests");
    if (asked != nullptr && asked->isObject()) {
      for (const auto& [key, question] : asked->asObject()) {
        const std::string* kindOf = question.isObject() ? question.findString("method") : nullptr;
        if (kindOf == nullptr || *kindOf != "elicitation/create") {
          return base::fail("%s asks for %s, which this program does not offer", phrase,
                            kindOf != nullptr ? *kindOf : std::string("an unknown input"));
        }
        answers.emplace(key, answerQuestion(question.find("params")));
      }
    }
    base::JSONObject next;
    if (params != nullptr && params->isObject()) next = params->asObject();
    next.insert_or_assign("inputResponses", std::move(answers));
    // Sent back exactly as received; a round without state sends none.
    if (const base::JSONValue* state = (*result)->find("requestState")) {
      next.insert_or_assign("requestState", *state);
    } else {
      next.erase("requestState");
    }
    retry = std::move(next);
    result = resending(method, &retry, hooks);
  }
}

// The server is told that nobody waits for the answer any more, in the way its era knows.
void mcpSession::cancel(std::int64_t id, const base::Error& why) {
  const bool interrupted = base::hasErrno(why, EINTR);
  // A 2026-07-28 server over HTTP learns it from the closed stream alone.
  if (!modern_ || link_->kind() == "stdio") {
    std::string body =
        base::format(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":%s,)"
                     R"("requestId":%d}})",
                     interrupted ? R"("interrupted")" : R"("timed out")", id);
    (void)sendMessage(outgoingMessage{.text = std::move(body), .method = "notifications/cancelled"},
                      deadlineClock::now() + kCancelTimeout);
  }
  std::lock_guard link(linkMu_);
  link_->abandon(id);
}

void mcpSession::handleMessage(const base::JSONValue& message, deadlineClock::time_point deadline,
                               std::optional<std::int64_t> stream) {
  const std::string* method = message.findString("method");
  if (method == nullptr) return;  // a response to something else
  if (const base::JSONValue* id = message.find("id"); id != nullptr && !id->isNull()) {
    answer(message, deadline, stream);
    return;
  }
  if (options_.onNotification) options_.onNotification(*method);
  auto line = noticeLine(message);
  if (!line) return;
  std::lock_guard state(stateMu_);
  bool ended = false;
  const waiter* owner = waiterFor(message, stream, ended);
  if (ended) return;
  // Under the lock: the request cannot end, taking its hooks along, while they are used.
  if (owner != nullptr && owner->hooks != nullptr && owner->hooks->onNotice) {
    owner->hooks->onNotice(*line);
  } else if (options_.onNotice) {
    options_.onNotice(*line);
  }
}

// The request a server's message belongs to: the one whose reply stream carried it, the one
// whose progress token it names, or the only one in flight; nullptr when none, and `ended` when
// it belongs to a request that has ended. Called with stateMu_ held.
mcpSession::waiter* mcpSession::waiterFor(const base::JSONValue& message,
                                          std::optional<std::int64_t> stream, bool& ended) {
  auto owner = [&](auto it) -> waiter* {
    if (it == waiting_.end()) {
      ended = true;
      return nullptr;
    }
    return &it->second;
  };
  if (stream) return owner(waiting_.find(*stream));
  const std::string* method = message.findString("method");
  const base::JSONValue* params = message.find("params");
  if (*method == "notifications/progress" && params != nullptr && params->isObject()) {
    if (const base::JSONValue* token = params->find("progressToken")) {
      const std::string text = base::writeCompactJSON(*token);
      return owner(std::ranges::find_if(
          waiting_, [&](const auto& entry) { return entry.second.progressToken == text; }));
    }
  }
  if (waiting_.size() == 1) return &waiting_.begin()->second;
  return nullptr;
}

void mcpSession::stayOpen() {
  if (!link_) return;
  std::lock_guard link(linkMu_);
  link_->stayOpen();
}

bool mcpSession::hearsNotifications() { return link_ && link_->hearsNotifications(); }

void mcpSession::drainPending() {
  if (!link_ || !opened_ || closed_) return;
  {
    std::lock_guard state(stateMu_);
    if (reading_ || sending_ > 0) return;  // the request that reads takes them
    reading_ = true;
  }
  {
    std::lock_guard link(linkMu_);
    const auto now = deadlineClock::now();
    while (auto message = link_->nextNow()) {
      dispatch(std::move(*message), now + std::chrono::seconds(1));
    }
  }
  std::lock_guard state(stateMu_);
  reading_ = false;
  changed_.notify_all();
}

void mcpSession::answer(const base::JSONValue& request, deadlineClock::time_point deadline,
                        std::optional<std::int64_t> stream) {
  const std::string& method = *request.findString("method");
  const base::JSONValue* params = request.find("params");
  std::string body = R"({"id":)";
  base::appendCompactJSON(body, *request.find("id"));
  if (method == "ping") {
    body += R"(,"jsonrpc":"2.0","result":{}})";
  } else if (method == "elicitation/create" && options_.elicitation != elicitationPolicy::none) {
    body += R"(,"jsonrpc":"2.0","result":)";
    base::appendCompactJSON(body, answerQuestion(params));
    body += '}';
  } else {
    // The request the question came with says so if it fails.
    if (method == "elicitation/create") {
      std::lock_guard state(stateMu_);
      bool ended = false;
      if (waiter* asked = waiterFor(request, stream, ended)) asked->questionRefused = true;
    }
    // Nothing else is offered (no sampling, no roots), so every other request is unknown here.
    body += R"(,"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})";
  }
  // Best effort: our own response may still arrive, and if not, its absence is the error.
  (void)link_->send(outgoingMessage{std::move(body), "", std::nullopt}, deadline);
}

void mcpSession::close() {
  if (closed_) return;
  closed_ = true;
  if (relay_) {
    relay_->close();
    return;
  }
  link_->close();
  opened_ = false;
}

}  // namespace nimbrel::mcp
