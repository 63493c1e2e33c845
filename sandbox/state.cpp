/*
 * Holds the sandbox's memory behind one mutex, which the public methods take themselves, so the
 * file-local helpers expect the caller to hold it. An authorization moves through three stores: a
 * pending approval is taken out when answered, a delivery code is then stored with its challenge,
 * and a successful exchange turns the code into an issued token. Approvals and codes expire and
 * can be used once; issued tokens stay for the life of the object. Recorded requests and events go
 * into separate bounded lists. StopSignal has its own mutex and shares nothing with State.
 */
#include "state.h"

#include "base/json_writer.h"
#include "crypto.h"

namespace nimbrel::sandbox {

namespace {

// An entry whose expiry equals now already counts as expired, the same limit exchange applies to
// codes.
template <class Map>
void dropExpired(Map& map, Clock::time_point now) {
  std::erase_if(map, [&](const auto& item) { return item.second.expires <= now; });
}

// Drops the oldest entries first: with a maximum of 1000, the 1001st value pushes out the first.
void pushBounded(std::deque<base::JSONValue>& list, base::JSONValue value, std::size_t max) {
  list.push_back(std::move(value));
  while (list.size() > max) list.pop_front();
}

std::string arrayJSON(const std::deque<base::JSONValue>& list) {
  return base::writeIndentedJSON(base::JSONArray(list.begin(), list.end()));
}

}  // namespace

State::State(const std::vector<std::string>& tokens) : configured_(tokens.begin(), tokens.end()) {}

TokenKind State::tokenKind(std::string_view token) const {
  // An empty token is Unknown even if the configured list holds an empty string.
  if (token.empty()) return TokenKind::Unknown;
  std::lock_guard lock(mutex_);
  if (configured_.contains(token)) return TokenKind::Configured;
  if (issued_.contains(token)) return TokenKind::Issued;
  return TokenKind::Unknown;
}

std::string State::addApproval(Approval approval) {
  std::string id = randomToken(18);
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Sweeping on each insertion keeps abandoned approvals from piling up, with no timer needed.
  dropExpired(approvals_, now);
  approvals_[id] = {std::move(approval), now + approvalLife};
  return id;
}

std::optional<Approval> State::takeApproval(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Sweeping before the lookup makes an expired approval look just like an unknown one.
  dropExpired(approvals_, Clock::now());
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return std::nullopt;
  Approval approval = std::move(it->second.approval);
  approvals_.erase(it);
  return approval;
}

std::string State::issueDeliveryCode(const Approval& approval) {
  std::string code = randomToken(32);
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  dropExpired(codes_, now);
  codes_[code] = {approval.challenge, approval.clientID, now + deliveryCodeLife};
  return code;
}

std::variant<IssuedPAT, ExchangeFailure> State::exchange(const std::string& deliveryCode,
                                                         const std::string& verifier) {
  std::lock_guard lock(mutex_);
  // There is no sweep before this lookup, so an expired code can still be found and get its own
  // message. Once issueDeliveryCode has swept it away, the same code is reported as unknown.
  auto it = codes_.find(deliveryCode);
  if (it == codes_.end()) {
    return ExchangeFailure{"invalid_grant", "delivery code is unknown or was already used"};
  }
  // Moved out and erased before the checks, so each outcome below, failure included, leaves the
  // code spent.
  DeliveryCode code = std::move(it->second);
  codes_.erase(it);
  if (code.expires <= Clock::now()) {
    return ExchangeFailure{"invalid_grant", "delivery code has expired"};
  }
  if (!sameText(challengeForVerifier(verifier), code.challenge)) {
    return ExchangeFailure{"invalid_grant", "code verifier does not match the code challenge"};
  }
  IssuedPAT pat{"pat_" + randomToken(32), code.clientID};
  // Both stores must be updated together: the map answers tokenKind, the vector gives patsFor the
  // tokens in order of issue.
  issued_[pat.token] = pat.clientID;
  issuedOrder_.push_back(pat);
  return pat;
}

std::vector<IssuedPAT> State::patsFor(std::string_view clientID) const {
  std::lock_guard lock(mutex_);
  std::vector<IssuedPAT> out;
  for (const auto& pat : issuedOrder_) {
    if (pat.clientID == clientID) out.push_back(pat);
  }
  return out;
}

void State::recordEvent(const base::JSONValue& params, TokenKind kind) {
  base::JSONObject event;
  event["params"] = params;
  event["token_known"] = kind != TokenKind::Unknown;
  event["token_issued"] = kind == TokenKind::Issued;
  std::lock_guard lock(mutex_);
  pushBounded(events_, std::move(event), maxRecorded);
}

void State::recordRequest(base::JSONValue request) {
  std::lock_guard lock(mutex_);
  pushBounded(requests_, std::move(request), maxRecorded);
}

std::string State::eventsJSON() const {
  std::lock_guard lock(mutex_);
  return arrayJSON(events_);
}

std::string State::requestsJSON() const {
  std::lock_guard lock(mutex_);
  return arrayJSON(requests_);
}

void StopSignal::request() {
  {
    // The flag changes under the mutex, so a waiter cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::waitFor(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wake-ups and returns at once if the stop came before the wait.
  // The flag is never cleared, so later waits end immediately too.
  return cv_.wait_for(lock, span, [&] { return stopping_; });
}

}  // namespace nimbrel::sandbox
