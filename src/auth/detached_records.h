// The files the detached login's launcher and callback helper share: the session it hands
// over and the readiness the helper publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace nimbrel::auth
