#include "config/credentials_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "config/endpoints.h"

namespace nimbrel::config {
namespace {

constexpr std::string_view kFileName = "mcp_credentials.json";

struct stringField {
  std::string_view name;
  std::string mcpCredential::*member;
};
constexpr stringField kStringFields[] = {
    {"access_token", &mcpCredential::accessToken},
    {"authorization_server", &mcpCredential::authorizationServer},
    {"client_id", &mcpCredential::clientID},
    {"client_registration", &mcpCredential::clientRegistration},
    {"client_secret", &mcpCredential::clientSecret},
    {"refresh_token", &mcpCredential::refreshToken},
    {"resource", &mcpCredential::resource},
    {"token_endpoint", &mcpCredential::tokenEndpoint},
    {"token_endpoint_auth_method", &mcpCredential::tokenEndpointAuthMethod},
};

// The whole document as an object; content that is blank or null is an empty one.
base::Result<base::JSONObject> parseDocument(std::string_view content) {
  // Empty text is not valid JSON, so blank content has to be answered before the parser sees it.
  if (base::isBlank(content)) return base::JSONObject{};
  auto parsed = base::parseJSON(content);
  if (!parsed) return std::unexpected(parsed.error());
  const base::JSONValue& value = parsed->resolved();
  if (value.isNull()) return base::JSONObject{};
  if (!value.isObject()) {
    return base::fail("credentials must be a JSON object, not %s", base::jsonKindPhrase(value));
  }
  return value.asObject();
}

// The object's key becomes serverURL; it is not repeated inside the entry. A null member counts as
// absent, one of the wrong kind fails the entry, and unknown members are ignored.
base::Result<mcpCredential> readEntry(const std::string& key, const base::JSONValue& value) {
  if (!value.isObject()) {
    return base::fail("credentials entry %q must be an object, not %s", key,
                      base::jsonKindPhrase(value));
  }
  const base::JSONObject& object = value.asObject();
  mcpCredential out{.serverURL = key};
  auto wrongKind = [&](std::string_view member, std::string_view want, const base::JSONValue& v) {
    return base::fail("credentials entry %q member %q must be %s, not %s", key, member, want,
                      base::jsonKindPhrase(v));
  };
  for (const auto& field : kStringFields) {
    const base::JSONValue* member = value.find(field.name);
    if (member == nullptr || member->resolved().isNull()) continue;
    if (!member->resolved().isString())
      return wrongKind(field.name, "a string", member->resolved());
    out.*field.member = member->resolved().asString();
  }
  if (const base::JSONValue* expires = value.find("expires_at");
      expires != nullptr && !expires->resolved().isNull()) {
    const base::JSONValue& v = expires->resolved();
    // The bound keeps the cast below exact and in range, since a double holds every whole number
    // up to 2^53, about 9e15. So 1700000000 passes, while 1700000000.5, -1 and 2e15 are refused.
    if (!v.isNumber() || v.asNumber() < 0 || v.asNumber() > 1e15 ||
        v.asNumber() != std::floor(v.asNumber())) {
      return wrongKind("expires_at", "a whole number of seconds", v);
    }
    out.expiresAt = static_cast<long long>(v.asNumber());
  }
  if (auto it = object.find("scopes"); it != object.end() && !it->second.resolved().isNull()) {
    const base::JSONValue& v = it->second.resolved();
    if (!v.isArray()) return wrongKind("scopes", "an array of strings", v);
    for (const base::JSONValue& scope : v.asArray()) {
      if (!scope.resolved().isString()) return wrongKind("scopes", "an array of strings", v);
      out.scopes.push_back(scope.resolved().asString());
    }
  }
  return out;
}

// Empty strings and an expiry of zero or less are left out, whereas "scopes" is written even when
// it is an empty array.
base::JSONValue entryValue(const mcpCredential& credential) {
  base::JSONObject object;
  for (const auto& field : kStringFields) {
    const std::string& text = credential.*field.member;
    if (!text.empty()) object[std::string(field.name)] = text;
  }
  if (credential.expiresAt > 0) object["expires_at"] = base::jsonInteger(credential.expiresAt);
  base::JSONArray scopes;
  for (const auto& scope : credential.scopes) scopes.emplace_back(scope);
  object["scopes"] = std::move(scopes);
  return object;
}

// Null when "servers" is missing or not an object. The pointer leads into `document`, so it must
// not be used once that member is replaced.
const base::JSONObject* serversObject(const base::JSONObject& document) {
  auto it = document.find("servers");
  if (it == document.end() || !it->second.resolved().isObject()) return nullptr;
  return &it->second.resolved().asObject();
}

// Only a missing file becomes nullopt. Other failures, such as denied permission, stay errors, so
// callers don't mistake an unreadable file for an empty one.
base::Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  auto content = base::readFile(path);
  if (content) return std::optional<std::string>(std::move(*content));
  if (base::isNotFound(content.error())) return std::optional<std::string>();
  return std::unexpected(content.error());
}

// The document to change, or an empty one when the file is missing. Content that cannot be
// read as credentials is kept in a backup first, so a rewrite never loses it.
base::Result<base::JSONObject> documentForUpdate(const std::string& path) {
  auto content = readIfPresent(path);
  if (!content) return base::fail("failed to read credentials at %s: %w", path, content.error());
  if (!content->has_value()) return base::JSONObject{};
  // The full read serves only as a check, and its entries are discarded; parseDocument then
  // supplies the whole document, including members that mcpCredential has no field for. The check
  // is strict: a single entry with a numeric "client_id" sends the entire file to the backup and
  // the update starts from nothing.
  if (readMCPCredentials(**content)) return parseDocument(**content);
  // If the backup can't be written, the error stops the update before the original is touched. A
  // later backup replaces an earlier one.
  if (auto backup = base::replaceFileAtomically(path + ".bak", **content, 0600); !backup) {
    return base::fail("failed to parse credentials at %s and failed to write backup: %w", path,
                      backup.error());
  }
  return base::JSONObject{};
}

// The order matters: the directory must exist before the file can be created in it, and the old
// file's mode must be tightened before the replacement takes it over. On a first save there is no
// file yet, so ENOENT from chmod is expected.
base::Status writeDocument(const std::string& path, base::JSONObject document) {
  if (auto made = base::makeDirectories(base::dirName(path), 0700); !made) return made;
  // The replacement keeps the old file's mode; secrets must not stay readable to others.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    return std::unexpected(base::systemError("chmod", path, errno));
  }
  std::string text = base::writeIndentedJSON(base::JSONValue(std::move(document))) + "\n";
  return base::replaceFileAtomically(path, text, 0600);
}

}  // namespace

// Puts the credentials beside the settings file: /etc/app/settings.json gives
// /etc/app/mcp_credentials.json.
std::string credentialsPathForSettings(std::string_view settingsPath) {
  return base::joinPath(base::dirName(expandUserPath(settingsPath)), kFileName);
}

// A missing or null "servers" gives an empty list, but any other non-object is an error. The first
// bad entry fails the whole read, which documentForUpdate relies on to decide whether a backup is
// needed.
base::Result<std::vector<mcpCredential>> readMCPCredentials(std::string_view content) {
  auto document = parseDocument(content);
  if (!document) return std::unexpected(document.error());
  std::vector<mcpCredential> out;
  auto it = document->find("servers");
  if (it == document->end() || it->second.resolved().isNull()) return out;
  if (!it->second.resolved().isObject()) {
    return base::fail("credentials member \"servers\" must be an object, not %s",
                      base::jsonKindPhrase(it->second.resolved()));
  }
  for (const auto& [key, value] : it->second.resolved().asObject()) {
    auto entry = readEntry(key, value.resolved());
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

base::Result<std::vector<mcpCredential>> loadMCPCredentials(const std::string& path) {
  auto content = readIfPresent(path);
  if (!content) return base::fail("failed to read credentials at %s: %w", path, content.error());
  if (!content->has_value()) return std::vector<mcpCredential>{};
  auto entries = readMCPCredentials(**content);
  if (!entries) return base::fail("failed to read credentials at %s: %w", path, entries.error());
  return entries;
}

// The URL must match the stored key exactly, so a trailing slash makes a different server. Since
// every entry is read first, a malformed entry for another server fails this lookup too.
base::Result<std::optional<mcpCredential>> loadMCPCredential(const std::string& path,
                                                             std::string_view serverURL) {
  auto entries = loadMCPCredentials(path);
  if (!entries) return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    if (entry.serverURL == serverURL) return std::optional<mcpCredential>(std::move(entry));
  }
  return std::optional<mcpCredential>();
}

base::Status saveMCPCredential(const std::string& path, const mcpCredential& credential) {
  // Refused before the file is read, because the URL is the entry's key.
  if (credential.serverURL.empty()) return base::fail("credentials need a server URL");
  auto document = documentForUpdate(path);
  if (!document) return std::unexpected(document.error());
  base::JSONObject servers;
  if (const base::JSONObject* existing = serversObject(*document)) servers = *existing;
  // The old entry is replaced, not merged: a refresh token it held is gone unless `credential`
  // carries one.
  servers[credential.serverURL] = entryValue(credential);
  (*document)["servers"] = std::move(servers);
  return writeDocument(path, std::move(*document));
}

// True when an entry was removed, false when there was none, in which case the file is not
// rewritten. Unlike saving, this makes no backup: content that does not parse is an error and
// stays as it is. Entries are not checked one by one, so a malformed one can still be removed.
base::Result<bool> removeMCPCredential(const std::string& path, std::string_view serverURL) {
  auto content = readIfPresent(path);
  if (!content) return base::fail("failed to read credentials at %s: %w", path, content.error());
  if (!content->has_value()) return false;
  auto document = parseDocument(**content);
  if (!document) return base::fail("failed to read credentials at %s: %w", path, document.error());
  const base::JSONObject* existing = serversObject(*document);
  if (existing == nullptr || !existing->contains(serverURL)) return false;
  // A copy, because `existing` points into the member that is about to be overwritten.
  base::JSONObject servers = *existing;
  servers.erase(servers.find(serverURL));
  (*document)["servers"] = std::move(servers);
  if (auto written = writeDocument(path, std::move(*document)); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace nimbrel::config
