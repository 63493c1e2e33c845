// auth login --detach: the launcher, and the files it shares with the callback helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/mcp_sign_in.h"
#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::auth {

struct detachedOAuthLoginSession {
  std::string State;
  std::string CodeVerifier;
  std::string CodeChallenge;
  std::string OAuthBaseURL;
  std::string JSONRPCURL;
  std::string CallbackAddr;
  std::string ClientID;
  std::string SettingsPath;
  std::string GatewayEnv;
  int64_t TimeoutSeconds = 0;
  std::string CreatedAt;
  std::string ReadyPath;  // left out of the file when empty
  // A sign-in to a standard MCP server: its plan, and where the credential goes. Both are left
  // out of the file for the gateway login.
  std::optional<base::JSONValue> MCPSignIn;
  std::string CredentialsPath;
};

struct detachedOAuthLoginReady {
  std::string CallbackURL;
  std::string AuthorizationURL;  // MCP sign-in only: the helper registers and builds it
  int64_t PID = 0;
  std::string CreatedAt;
};

base::JSONValue toJSON(const detachedOAuthLoginSession& session);
base::Result<detachedOAuthLoginSession> parseDetachedOAuthLoginSession(std::string_view text);
base::JSONValue toJSON(const detachedOAuthLoginReady& ready);
base::Result<detachedOAuthLoginReady> parseDetachedOAuthLoginReady(std::string_view text);

struct detachedPaths {
  std::string sessionPath;
  std::string logPath;
  std::string readyPath;
};
base::Result<detachedPaths> detachedAuthLoginPaths(std::string_view settingsPath,
                                                   std::string_view state);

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
