/*
 * Reads and edits the token and client ID in a JSON settings file while carrying other members
 * along. Reading, status, saving and logout share parseSettingsObject, but only saving carries on
 * after its error, with an empty document once the old bytes are backed up. Saving and status
 * match member names exactly and take a wrong kind as absent; readSettingsPAT and logout match in
 * other letter case too. Both writers load the whole document, change it in memory and replace the
 * file in one step.
 */
#include "config/settings_file.h"

#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json_member.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "config/endpoints.h"

namespace nimbrel::config {
namespace {

// The document as an object; nullopt when the whole content is the JSON null.
base::Result<std::optional<base::JSONObject>> parseSettingsObject(std::string_view content) {
  auto parsed = base::parseJSON(content);
  if (!parsed) return std::unexpected(parsed.error());
  const base::JSONValue& value = parsed->resolved();
  if (value.isNull()) return std::optional<base::JSONObject>();
  if (!value.isObject()) {
    return base::fail("settings must be a JSON object, not %s", base::jsonKindPhrase(value));
  }
  return std::optional<base::JSONObject>(value.asObject());
}

const base::JSONValue* findMember(const base::JSONObject& object, std::string_view name) {
  auto it = base::findMemberIgnoringCase(object, name);
  return it == object.end() ? nullptr : &it->second.resolved();
}

std::string settingsText(const base::JSONValue& document) {
  return base::writeIndentedJSON(document) + "\n";
}

// Any kind other than an object counts as absent.
const base::JSONObject* oauthObject(const base::JSONObject& document) {
  auto it = document.find("oauth");
  if (it == document.end() || !it->second.resolved().isObject()) return nullptr;
  return &it->second.resolved().asObject();
}

std::string stringMember(const base::JSONObject* object, std::string_view name) {
  if (object == nullptr) return {};
  auto it = object->find(name);
  if (it == object->end() || !it->second.resolved().isString()) return {};
  return it->second.resolved().asString();
}

}  // namespace

// Blank text becomes null, other text is passed on untrimmed: " a " stays " a ".
base::JSONValue nullIfEmpty(std::string_view text) {
  if (base::isBlank(text)) return nullptr;
  return base::JSONValue(text);
}

base::Result<std::string> readSettingsPAT(std::string_view content) {
  auto document = parseSettingsObject(content);
  if (!document) return std::unexpected(document.error());
  if (!document->has_value()) return std::string();
  const base::JSONValue* oauth = findMember(**document, "oauth");
  // A missing or null member means no token and gives an empty string; another kind is an error,
  // so a damaged setting is not mistaken for being logged out.
  if (oauth == nullptr || oauth->isNull()) return std::string();
  if (!oauth->isObject()) {
    return base::fail("settings member \"oauth\" must be an object, not %s",
                      base::jsonKindPhrase(*oauth));
  }
  const base::JSONValue* pat = findMember(oauth->asObject(), "pat_token");
  if (pat == nullptr || pat->isNull()) return std::string();
  if (!pat->isString()) {
    return base::fail("settings member \"oauth.pat_token\" must be a string, not %s",
                      base::jsonKindPhrase(*pat));
  }
  return base::trim(pat->asString());
}

base::Status saveOAuthToken(std::string_view settingsPath, std::string_view clientID,
                            std::string_view token) {
  // Comes before any file access, so a blank token changes neither the settings nor the backup.
  if (base::isBlank(token)) return base::fail("oauth token is required");
  std::string p = expandUserPath(settingsPath);

  base::JSONObject document;
  auto content = base::readFile(p);
  if (content) {
    // Blank content would be a parse error below, so it is taken out first and counts as a missing
    // file, without a backup.
    if (!base::isBlank(*content)) {
      auto parsed = parseSettingsObject(*content);
      // When parsing fails, document stays empty and the save goes on only if the backup was
      // written; otherwise the old bytes would be lost.
      if (parsed) {
        if (parsed->has_value()) document = std::move(**parsed);
      } else if (auto backup = base::replaceFileAtomically(p + ".bak", *content, 0600); !backup) {
        return base::fail("failed to parse settings at %s and failed to write backup: %w",
                          settingsPath, backup.error());
      }
    }
  } else if (!base::isNotFound(content.error())) {
    return base::fail("failed to read settings at %s: %w", settingsPath, content.error());
  }

  base::JSONObject oauth;
  // Starts from the stored object so that its other members remain; an oauth of another kind is
  // replaced.
  if (const base::JSONObject* existing = oauthObject(document)) oauth = *existing;
  oauth["client_id"] = base::trim(clientID);
  oauth["pat_token"] = base::trim(token);
  document["oauth"] = std::move(oauth);
  // Added only when the name is missing: an existing null or "web" is kept.
  if (!document.contains("platform")) document["platform"] = "";

  std::string text = settingsText(base::JSONValue(std::move(document)));
  if (auto made = base::makeDirectories(base::dirName(p), 0700); !made) return made;
  return base::replaceFileAtomically(p, text, 0600);
}

base::Result<base::JSONValue> readOAuthStatus(std::string_view settingsPath) {
  auto content = base::readFile(expandUserPath(settingsPath));
  if (!content) {
    if (!base::isNotFound(content.error())) return std::unexpected(content.error());
    // A missing file gives this short reply without client_id and pat_url, while a file holding
    // null goes on to the full one.
    return base::JSONValue(base::JSONObject{
        {"logged_in", false},
        {"settings_path", settingsPath},
    });
  }
  auto document = parseSettingsObject(*content);
  if (!document) return std::unexpected(document.error());

  const base::JSONObject* oauth = document->has_value() ? oauthObject(**document) : nullptr;
  std::string clientID = stringMember(oauth, "client_id");
  std::string pat = stringMember(oauth, "pat_token");
  std::string patURL(base::trimTrailingSlashes(resolveOAuthBaseURL("prod")));
  patURL += "/pats?client_id=";
  // The default client ID goes into the URL alone; client_id in the reply stays null when none is
  // stored.
  patURL += base::queryEscape(firstNonEmpty({clientID, defaultOAuthClientID}));

  return base::JSONValue(base::JSONObject{
      {"client_id", nullIfEmpty(clientID)},
      {"logged_in", !base::isBlank(pat)},
      {"pat_url", patURL},
      {"settings_path", settingsPath},
  });
}

base::Status logoutOAuth(std::string_view settingsPath) {
  std::string p = expandUserPath(settingsPath);
  auto content = base::readFile(p);
  if (!content) {
    if (base::isNotFound(content.error())) return {};
    return std::unexpected(content.error());
  }
  auto document = parseSettingsObject(*content);
  if (!document) return std::unexpected(document.error());
  if (!document->has_value()) return base::replaceFileAtomically(p, "null\n", 0600);

  // Remove whatever the token search would send, also under another letter case; once
  // one such member is gone the search falls through to the next.
  base::JSONObject& object = **document;
  if (auto it = base::findMemberIgnoringCase(object, "oauth");
      it != object.end() && it->second.resolved().isObject()) {
    base::JSONObject oauth = it->second.resolved().asObject();
    // erase invalidates the iterator, so the search starts again each time; it ends because every
    // pass removes one member. With "pat_token" and "PAT_TOKEN" it takes two passes.
    for (auto pat = base::findMemberIgnoringCase(oauth, "pat_token"); pat != oauth.end();
         pat = base::findMemberIgnoringCase(oauth, "pat_token"))
      oauth.erase(pat);
    // The oauth member stays even when emptied, so a later token search still stops here and does
    // not move on to another spelling of the name.
    it->second = std::move(oauth);
  }
  return base::replaceFileAtomically(p, settingsText(base::JSONValue(std::move(object))), 0600);
}

}  // namespace nimbrel::config
