/*
 * Settles endpoints, the gateway environment, the OAuth client and the settings path by taking the
 * first candidate that is not blank once trimmed. The resolvers list their candidates in order and
 * hand them to firstNonEmpty or firstNonEmptyEnv. Variables are read again on every call, with
 * nothing cached. Settings paths come back with any ~ intact until expandUserPath is applied.
 */
#include "config/endpoints.h"

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbrel::config {

const std::string_view defaultJSONRPCURL = NIMBREL_DEFAULT_JSONRPC_URL;
const std::string_view prodOAuthBaseURL = NIMBREL_PROD_OAUTH_BASE_URL;
const std::string_view devOAuthBaseURL = NIMBREL_DEV_OAUTH_BASE_URL;
const std::string_view devDomainMarker = NIMBREL_DEV_DOMAIN_MARKER;

namespace {

// HOME as set, or nothing when it is unset or blank.
const char* usableHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || base::isBlank(home)) return nullptr;
  // The pointer belongs to the environment, so callers copy it into a string straight away. The
  // value is not trimmed.
  return home;
}

}  // namespace

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  // The null check has to come first, since an unset variable has no text to trim.
  return value == nullptr ? std::string() : base::trim(value);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string trimmed = base::trim(text);
    // Returns an owned copy, because the views may point at temporaries that last only as long as
    // the call.
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

std::string firstNonEmptyEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = envValue(name);
    if (!value.empty()) return value;
  }
  return {};
}

std::string resolveJSONRPCURL(std::string_view flagURL) {
  std::string url = firstNonEmpty({flagURL, envValue("NIMBREL_JSONRPC_URL")});
  return url.empty() ? std::string(defaultJSONRPCURL) : url;
}

base::Result<std::string> resolveGatewayEnvironment(std::string_view explicitEnv,
                                                    std::string_view jsonrpcURL) {
  std::string env = firstNonEmpty({explicitEnv, envValue("NIMBREL_GATEWAY_ENV")});
  // A value other than dev or prod is an error; it does not fall through to the guess from the
  // URL.
  if (!env.empty()) {
    if (env == "dev" || env == "prod") return env;
    return base::fail("unsupported gateway environment: %s. Expected dev or prod.", env);
  }
  std::string url = firstNonEmpty({jsonrpcURL, envValue("NIMBREL_JSONRPC_URL")});
  if (url.empty()) url = defaultJSONRPCURL;
  // Matches the marker anywhere in the URL, path and query included, and case counts.
  return url.find(devDomainMarker) != std::string::npos ? "dev" : "prod";
}

std::string resolveOAuthBaseURL(std::string_view gatewayEnv) {
  std::string override = firstNonEmptyEnv({"NIMBREL_OAUTH_BASE_URL", "QUIB_OAUTH_BASE_URL"});
  // Slashes are stripped after the choice is made, so an override of "///" wins and yields "".
  if (!override.empty()) return std::string(base::trimTrailingSlashes(override));
  if (gatewayEnv == "dev") return std::string(devOAuthBaseURL);
  std::string runtime = envValue("QUIB_RUNTIME_ENV");
  // Any other runtime value, even "Prod", selects the dev portal.
  if (runtime.empty() || runtime == "prod") return std::string(prodOAuthBaseURL);
  return std::string(devOAuthBaseURL);
}

std::string resolveOAuthClientID(std::string_view flagClientID) {
  std::string id = firstNonEmpty({flagClientID, envValue("NIMBREL_OAUTH_CLIENT_ID")});
  return id.empty() ? std::string(defaultOAuthClientID) : id;
}

std::string resolveSettingsPath() {
  std::string path =
      firstNonEmptyEnv({"NIMBREL_SETTINGS_PATH", "NIMBREL_PARLEY_CLI_SETTINGS_PATH"});
  return path.empty() ? std::string(defaultSettingsPath) : path;
}

std::string resolveAuthSettingsPath(std::string_view flagFile) {
  std::string path = firstNonEmpty({flagFile, envValue("NIMBREL_SETTINGS_PATH")});
  // The fallback adds the compatibility variable and the default, which rank below the flag.
  return path.empty() ? resolveSettingsPath() : path;
}

std::string expandUserPath(std::string_view path) {
  std::string p = base::trim(path);
  if (p == "~") {
    const char* home = usableHome();
    return home != nullptr ? std::string(home) : p;
  }
  if (base::startsWith(p, "~/")) {
    const char* home = usableHome();
    if (home == nullptr) return p;
    // With HOME=/home/t, "~/a/../b" is joined as "/home/t/a/../b" and cleaned to "/home/t/b". A
    // lone "~" skips this cleaning, and "~other" is not expanded.
    return base::cleanPath(std::string(home) + "/" + p.substr(2));
  }
  return p;
}

}  // namespace nimbrel::config
