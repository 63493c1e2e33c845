// Finding the bearer token: flag, environment, token file, settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::config {

struct bearerTokenInfo {
  std::string token;           // trimmed, never blank; never printed
  std::string source;          // "flag", "env", "file" or "settings"
  std::string credentialHint;  // "pat", "jwt" or "opaque"
  std::string gatewayEnv;      // "dev" or "prod"
};

// The gateway environment travels in the result's gatewayEnv.
// The --gateway-env, --bearer-token and --bearer-token-file values, "" when not given.
struct bearerTokenFlags {
  std::string gatewayEnv;
  std::string token;
  std::string tokenFile;
};
base::Result<bearerTokenInfo> resolveBearerTokenForURL(const bearerTokenFlags& flags,
                                                       std::string_view jsonrpcURL);
// For MCP servers: the same search without the settings file, whose PAT belongs to the gateway
// alone. When nothing is found, token, source and credentialHint are empty.
base::Result<bearerTokenInfo> resolveOptionalBearerTokenForURL(const bearerTokenFlags& flags,
                                                               std::string_view jsonrpcURL);
base::Result<bearerTokenInfo> loadBearerToken(std::string_view flagToken,
                                              std::string_view flagTokenFile,
                                              std::string_view gatewayEnv);
base::Result<std::string> readTokenFile(const std::string& path);
std::string inferCredentialHint(std::string_view token);
base::Error buildSettingsTokenError(std::string_view settingsPath, std::string_view gatewayEnv);

}  // namespace nimbrel::config
