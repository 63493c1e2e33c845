// auth login --detach: starts the callback helper and waits until it listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/detached_records.h"
#include "auth/mcp_sign_in.h"
#include "base/error.h"

namespace nimbrel::auth {

base::Result<detachedOAuthLoginReady> waitDetachedAuthHelperReady(
    const std::string& readyPath, std::string_view logPath, int64_t expectedPID,
    std::chrono::nanoseconds longestWait);

struct detachedLoginRequest {
  std::string settingsPath;
  std::string clientID;
  std::string oauthBaseURL;
  std::string jsonrpcURL;
  std::string gatewayEnv;
  std::string state;
  std::string codeVerifier;
  std::string codeChallenge;
  std::string callbackAddr;
  std::chrono::nanoseconds timeout;
  bool open = false;
  // Set for a sign-in to a standard MCP server; the gateway fields above then go unused.
  std::optional<signInPlan> mcpSignIn;
  std::string credentialsPath;
};
struct detachedLoginStarted {
  std::string portalURL;
  std::string callbackURL;
  int64_t helperPID = 0;
  std::string logPath;
  int64_t timeoutSeconds = 0;
};
// Returns once the helper listens; the helper is never waited for.
base::Result<detachedLoginStarted> startDetachedAuthLogin(const detachedLoginRequest& request);

}  // namespace nimbrel::auth
