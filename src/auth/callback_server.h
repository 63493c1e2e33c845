// The loopback HTTP server that receives the browser's callback with the delivery code.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/callback_address.h"
#include "auth/callback_page.h"
#include "base/error.h"

namespace nimbrel::auth {

inline constexpr std::string_view defaultOAuthCallbackAddr = "127.0.0.1:3000";
inline constexpr std::chrono::seconds defaultOAuthCallbackTimeout{90};

struct callbackDelivery {
  std::string DeliveryCode;  // trimmed, never blank
};

class oauthCallbackServer {
 public:
  virtual ~oauthCallbackServer() = default;
  virtual const std::string& callbackURL() const = 0;
  // Blocks until a delivery, an error or the span ends ("oauth callback timeout", ETIMEDOUT),
  // or a held-back interrupt signal is noted (EINTR).
  virtual base::Result<callbackDelivery> waitForDelivery(std::chrono::nanoseconds span) = 0;
  // Stops listening at once and gives requests in progress up to 2 seconds.
  virtual base::Status Close() = 0;
};

// Closes the server when the scope ends, whichever way; the close error is of no use there.
class callbackServerCloser {
 public:
  explicit callbackServerCloser(oauthCallbackServer& server) : server_(server) {}
  ~callbackServerCloser() { (void)server_.Close(); }
  callbackServerCloser(const callbackServerCloser&) = delete;
  callbackServerCloser& operator=(const callbackServerCloser&) = delete;

 private:
  oauthCallbackServer& server_;
};

// Listening and serving when it returns. `issuer`: see handleCallback.
base::Result<std::unique_ptr<oauthCallbackServer>> newOAuthCallbackServer(
    std::string_view listenAddr, std::string_view state, std::string_view codeVerifier,
    std::string_view codeChallenge, listenOptions options = {},
    std::optional<callbackPage> successPage = std::nullopt,
    std::optional<issuerCheck> issuer = std::nullopt);

}  // namespace nimbrel::auth
