/*
 * Finds the bearer token for a server and records where it came from. The search goes through the
 * flag, the environment variables, a token file and finally the settings file, and stops at the
 * first token or the first failure. The two entry points that take a URL settle the gateway
 * environment first; one then runs the full search, the other leaves out the settings file and may
 * succeed with an empty token. Each token found goes through foundToken, which adds its hint, and
 * nothing is kept between calls.
 */
#include "config/bearer_token.h"

#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "config/endpoints.h"
#include "config/settings_file.h"

namespace nimbrel::config {
namespace {

bearerTokenInfo foundToken(std::string token, std::string_view source,
                           std::string_view gatewayEnv) {
  // The hint is worked out before the token is moved away in the next statement.
  std::string hint = inferCredentialHint(token);
  return bearerTokenInfo{std::move(token), std::string(source), std::move(hint),
                         std::string(gatewayEnv)};
}

// The member's text, trimmed, when it is a string that is not blank; "" otherwise.
std::string usableString(const base::JSONValue& object, std::string_view name) {
  const std::string* value = object.findString(name);
  return value == nullptr ? std::string() : base::trim(*value);
}

// Every source before the settings file; nothing when none of them holds a token.
base::Result<std::optional<bearerTokenInfo>> searchBeforeSettings(std::string_view flagToken,
                                                                  std::string_view flagTokenFile,
                                                                  std::string_view gatewayEnv) {
  // Trimmed before the test, so a flag of " \t" counts as not given and the search goes on, while
  // " flag-tok " gives "flag-tok".
  if (std::string token = base::trim(flagToken); !token.empty()) {
    return foundToken(std::move(token), "flag", gatewayEnv);
  }
  if (std::string token = envValue("NIMBREL_BEARER_TOKEN"); !token.empty()) {
    return foundToken(std::move(token), "env", gatewayEnv);
  }
  // The order in the list is the precedence. The source is "env" here as well, so the result does
  // not tell which variable supplied the token.
  if (std::string token = firstNonEmptyEnv({"NIMBREL_PAT_TOKEN", "NIMBREL_PARLEY_CLI_PAT_TOKEN"});
      !token.empty()) {
    return foundToken(std::move(token), "env", gatewayEnv);
  }

  // A named token file is final: its failure is not covered up by the settings file.
  std::string tokenFile = firstNonEmpty({flagTokenFile, envValue("NIMBREL_BEARER_TOKEN_FILE")});
  if (!tokenFile.empty()) {
    auto token = readTokenFile(tokenFile);
    if (!token) return std::unexpected(token.error());
    return foundToken(std::move(*token), "file", gatewayEnv);
  }

  // Nothing found is not an error: the caller decides whether to go on to the settings file. An
  // error from above ends the search instead.
  return std::nullopt;
}

}  // namespace

base::Result<bearerTokenInfo> resolveBearerTokenForURL(const bearerTokenFlags& flags,
                                                       std::string_view jsonrpcURL) {
  // Settled before the search, so an unsupported environment name fails even when a token was
  // given.
  auto env = resolveGatewayEnvironment(flags.gatewayEnv, jsonrpcURL);
  if (!env) return std::unexpected(env.error());
  return loadBearerToken(flags.token, flags.tokenFile, *env);
}

base::Result<bearerTokenInfo> resolveOptionalBearerTokenForURL(const bearerTokenFlags& flags,
                                                               std::string_view jsonrpcURL) {
  auto env = resolveGatewayEnvironment(flags.gatewayEnv, jsonrpcURL);
  if (!env) return std::unexpected(env.error());
  auto found = searchBeforeSettings(flags.token, flags.tokenFile, *env);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  // Success with an empty token; callers must test the token, not just the result.
  return bearerTokenInfo{.gatewayEnv = *env};
}

base::Result<bearerTokenInfo> loadBearerToken(std::string_view flagToken,
                                              std::string_view flagTokenFile,
                                              std::string_view gatewayEnv) {
  auto found = searchBeforeSettings(flagToken, flagTokenFile, gatewayEnv);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);

  std::string settingsPath = resolveSettingsPath();
  // The path is expanded only to open the file. Messages show it as configured, such as
  // "~/custom.json".
  auto content = base::readFile(expandUserPath(settingsPath));
  if (!content) {
    // %w keeps the cause attached, so base::isNotFound still holds for the wrapped error.
    return base::fail("failed to read auth settings at %s: %w", settingsPath, content.error());
  }
  auto pat = readSettingsPAT(*content);
  if (!pat) return base::fail("failed to parse auth settings at %s: %w", settingsPath, pat.error());
  // The settings parsed but hold no PAT, which calls for advice on signing in and not for a parse
  // error.
  if (pat->empty()) return std::unexpected(buildSettingsTokenError(settingsPath, gatewayEnv));
  return foundToken(std::move(*pat), "settings", gatewayEnv);
}

base::Result<std::string> readTokenFile(const std::string& path) {
  auto content = base::readFile(path);
  if (!content) {
    return base::fail("failed to read bearer token file at %s: %w", path, content.error());
  }
  // Drops the newline that usually ends a text file; white space inside the token stays.
  std::string text = base::trim(*content);
  if (text.empty()) return base::fail("bearer token file is empty: %s", path);
  // Only a leading "{" selects JSON. Text such as ["a", 1] is taken whole as a plain token.
  if (!base::startsWith(text, "{")) return text;

  auto parsed = base::parseJSON(text);
  if (!parsed)
    return base::fail("failed to parse bearer token file at %s: %w", path, parsed.error());
  // Text that starts with "{" and parses is an object.
  const base::JSONValue& object = parsed->resolved();
  // access_token is tried first; when it is missing, blank or not a string, bearer_token gets its
  // turn.
  for (std::string_view name : {"access_token", "bearer_token"}) {
    if (std::string token = usableString(object, name); !token.empty()) return token;
  }
  return base::fail("bearer token file does not contain access_token or bearer_token: %s", path);
}

std::string inferCredentialHint(std::string_view token) {
  std::string t = base::trim(token);
  // Tested before the parts are counted, so "pat_a.b.c" is "pat" and not "jwt". Case matters:
  // "PAT_x" is "opaque".
  if (base::startsWith(t, "pat_")) return "pat";
  std::vector<std::string> parts = base::split(t, '.');
  // Judged by shape alone, nothing is decoded. "aaa.bbb.ccc" is "jwt"; "aaa..ccc" also splits into
  // three, but its empty middle part makes it "opaque".
  if (parts.size() == 3) {
    bool allPresent = true;
    for (const auto& part : parts) allPresent = allPresent && !base::isBlank(part);
    if (allPresent) return "jwt";
  }
  return "opaque";
}

// Only the exact text "dev" selects the dev advice; other values, even " dev", get the general
// wording.
base::Error buildSettingsTokenError(std::string_view settingsPath, std::string_view gatewayEnv) {
  std::string_view advice =
      gatewayEnv == "dev"
          ? "Current target gateway resolves to dev. Make sure the PAT came from the dev OAuth "
            "environment before retrying `nimbrel-cli auth login --gateway-env dev`."
          : "Make sure the PAT matches the target gateway environment before retrying "
            "`nimbrel-cli auth login`.";
  return base::errorf(
      "oauth.pat_token is empty in %s. Set NIMBREL_PAT_TOKEN or NIMBREL_BEARER_TOKEN, or run "
      "`nimbrel-cli auth login` first. %s",
      settingsPath, advice);
}

}  // namespace nimbrel::config
