// Where to talk to and where to store things: flag, then environment, then built-in default.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::config {

extern const std::string_view defaultJSONRPCURL;
extern const std::string_view prodOAuthBaseURL;
extern const std::string_view devOAuthBaseURL;
extern const std::string_view devDomainMarker;
inline constexpr std::string_view defaultOAuthClientID = "tarnwick";
inline constexpr std::string_view defaultSettingsPath = "~/.quib-agent/parley-media/settings.json";

// Each `flag…` argument is the value of the matching command-line flag, "" when not given.
std::string resolveJSONRPCURL(std::string_view flagURL);
// "dev" or "prod"; fails for any other explicit value.
base::Result<std::string> resolveGatewayEnvironment(std::string_view explicitEnv,
                                                    std::string_view jsonrpcURL);
std::string resolveOAuthBaseURL(std::string_view gatewayEnv);
std::string resolveOAuthClientID(std::string_view flagClientID);
// Unexpanded; the token search uses this one (no --file).
std::string resolveSettingsPath();
// Unexpanded; the auth commands use this one (--file first).
std::string resolveAuthSettingsPath(std::string_view flagFile);
std::string expandUserPath(std::string_view path);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
std::string firstNonEmptyEnv(std::initializer_list<const char*> names);
// Trimmed value of an environment variable ("" when unset).
std::string envValue(const char* name);

}  // namespace nimbrel::config
