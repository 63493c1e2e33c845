// What the sandbox remembers while it runs: known tokens, the portal's pending approvals,
// delivery codes and issued PATs, and the recorded requests and event reports for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_value.h"

namespace nimbrel::sandbox {

using Clock = std::chrono::steady_clock;

enum class TokenKind { Unknown, Configured, Issued };

struct Approval {
  std::string callbackURI;
  std::string clientID;
  std::string challenge;
  std::string state;
};

struct ExchangeFailure {
  std::string error;  // OAuth error word, such as invalid_grant
  std::string description;
};

struct IssuedPAT {
  std::string token;
  std::string clientID;
};

class State {
 public:
  static constexpr std::chrono::minutes deliveryCodeLife{5};
  static constexpr std::chrono::minutes approvalLife{10};
  static constexpr std::size_t maxRecorded = 1000;

  explicit State(const std::vector<std::string>& tokens);

  TokenKind tokenKind(std::string_view token) const;

  // A pending approval under a new random id, answered once by takeApproval.
  std::string addApproval(Approval approval);
  std::optional<Approval> takeApproval(const std::string& id);

  // A one-time code bound to the challenge; the code itself travels only in the redirect.
  std::string issueDeliveryCode(const Approval& approval);
  // Any attempt uses the code up, so a wrong verifier cannot be retried against it.
  std::variant<IssuedPAT, ExchangeFailure> exchange(const std::string& deliveryCode,
                                                    const std::string& verifier);
  std::vector<IssuedPAT> patsFor(std::string_view clientID) const;

  void recordEvent(const base::JSONValue& params, TokenKind kind);
  void recordRequest(base::JSONValue request);
  std::string eventsJSON() const;
  std::string requestsJSON() const;

 private:
  struct DeliveryCode {
    std::string challenge;
    std::string clientID;
    Clock::time_point expires;
  };
  struct PendingApproval {
    Approval approval;
    Clock::time_point expires;
  };

  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> configured_;
  std::map<std::string, std::string, std::less<>> issued_;  // token -> client id
  std::vector<IssuedPAT> issuedOrder_;
  std::map<std::string, PendingApproval> approvals_;
  std::map<std::string, DeliveryCode> codes_;
  std::deque<base::JSONValue> events_;
  std::deque<base::JSONValue> requests_;
};

// Lets slow handlers give up their wait when the server is asked to stop.
class StopSignal {
 public:
  void request();
  // Waits for the span or until a stop is requested; true when stopping.
  bool waitFor(std::chrono::milliseconds span);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace nimbrel::sandbox
