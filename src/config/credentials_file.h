// The credentials file: one entry per MCP server signed in to with OAuth, keyed by the
// server's canonical URL, beside the settings file (which this file never touches).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::config {

struct mcpCredential {
  std::string serverURL;  // canonical; the entry's key
  std::string accessToken;
  std::string refreshToken;
  long long expiresAt = 0;  // Unix seconds; 0 when the server named no lifetime
  std::string clientID;
  std::string clientSecret;
  // "dynamic", "preregistered" or "metadata_document"; "" in entries from before it was kept.
  std::string clientRegistration;
  std::string tokenEndpointAuthMethod;  // "none", "client_secret_post" or "client_secret_basic"
  std::string tokenEndpoint;
  std::string resource;
  std::vector<std::string> scopes;
  std::string authorizationServer;  // issuer
};

// Expanded path of the file that sits beside the (unexpanded) settings path.
std::string credentialsPathForSettings(std::string_view settingsPath);

// Every entry of the file's content, in key order; "" and null mean no entries.
base::Result<std::vector<mcpCredential>> readMCPCredentials(std::string_view content);

// A missing file holds no entries.
base::Result<std::vector<mcpCredential>> loadMCPCredentials(const std::string& path);
base::Result<std::optional<mcpCredential>> loadMCPCredential(const std::string& path,
                                                             std::string_view serverURL);
// Adds or replaces the entry; other entries and unknown members stay as they are.
base::Status saveMCPCredential(const std::string& path, const mcpCredential& credential);
// Whether there was an entry to remove.
base::Result<bool> removeMCPCredential(const std::string& path, std::string_view serverURL);

}  // namespace nimbrel::config
