/*
 * Reads typed members out of the JSON that OAuth servers send. parseOAuthObject turns a body into
 * an object, and the readers then look up one member each through the shared helper, which treats
 * null like absent. Failures are returned as errors that name the document and, for a member, its
 * name; the offending value itself is not quoted.
 */
#include "auth/oauth_json.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/json_reader.h"

namespace nimbrel::auth {
namespace {

// Returns nullptr for both absent and null, so callers need one test. The pointer is borrowed from
// the object, and the readers copy what they return.
const base::JSONValue* member(const base::JSONObject& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->second.resolved().isNull()) return nullptr;
  return &it->second.resolved();
}

}  // namespace

base::Result<base::JSONObject> parseOAuthObject(std::string_view body, std::string_view what) {
  // The body comes from a server, so its nesting depth is limited.
  auto parsed = base::parseJSON(body, {.maxDepth = 64});
  if (!parsed) return base::fail("%s is not JSON: %w", what, parsed.error());
  const base::JSONValue& value = parsed->resolved();
  if (!value.isObject()) {
    return base::fail("%s must be a JSON object, not %s", what, base::jsonKindPhrase(value));
  }
  return value.asObject();
}

// The kind is checked before presence: a required member holding 7 fails as "must be a string",
// while absent, null and "" all fail as "has no".
base::Result<std::string> oauthString(const base::JSONObject& object, std::string_view name,
                                      std::string_view what, bool required) {
  const base::JSONValue* value = member(object, name);
  if (value != nullptr && !value->isString()) {
    return base::fail("%s member %q must be a string, not %s", what, name,
                      base::jsonKindPhrase(*value));
  }
  if (required && (value == nullptr || value->asString().empty())) {
    return base::fail("%s has no %q", what, name);
  }
  return value != nullptr ? value->asString() : std::string();
}

base::Result<std::vector<std::string>> oauthStrings(const base::JSONObject& object,
                                                    std::string_view name, std::string_view what) {
  std::vector<std::string> out;
  const base::JSONValue* value = member(object, name);
  if (value == nullptr) return out;
  if (!value->isArray()) {
    return base::fail("%s member %q must be an array of strings, not %s", what, name,
                      base::jsonKindPhrase(*value));
  }
  // Null is forgiven for the member as a whole but not for an item: ["none", null] fails, and no
  // partial list is returned.
  for (const base::JSONValue& item : value->asArray()) {
    if (!item.resolved().isString()) {
      return base::fail("%s member %q must hold only strings, not %s", what, name,
                        base::jsonKindPhrase(item.resolved()));
    }
    out.push_back(item.resolved().asString());
  }
  return out;
}

base::Result<bool> oauthFlag(const base::JSONObject& object, std::string_view name,
                             std::string_view what) {
  const base::JSONValue* value = member(object, name);
  if (value == nullptr) return false;
  // Nothing is converted: "true" as text or 1 is refused.
  if (!value->isBool()) {
    return base::fail("%s member %q must be true or false, not %s", what, name,
                      base::jsonKindPhrase(*value));
  }
  return value->asBool();
}

// An empty optional means the server gave no time, which differs from a given 0.
base::Result<std::optional<long long>> oauthSeconds(const base::JSONObject& object,
                                                    std::string_view name, std::string_view what) {
  const base::JSONValue* value = member(object, name);
  if (value == nullptr) return std::optional<long long>();
  auto bad = [&] {
    return base::fail("%s member %q must be a whole number of seconds", what, name);
  };
  if (value->isString()) {
    const std::string& text = value->asString();
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The digits must fill the whole string: "3600" gives 3600, while "3600s", "", "-1" and a
    // number too large for long long fail.
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return bad();
    return std::optional<long long>(n);
  }
  if (!value->isNumber()) return bad();
  // A number may be written with a fraction part only if that is zero: 3600.0 passes, 3599.5 does
  // not.
  double d = value->asNumber();
  // Beyond a century is as good as never; the cap keeps the arithmetic on it safe.
  if (!std::isfinite(d) || d < 0 || d != std::floor(d)) return bad();
  // The cap comes before the cast, because converting a double outside the range of long long is
  // undefined; 1e30 becomes 3200000000.
  return std::optional<long long>(static_cast<long long>(std::min(d, 3.2e9)));
}

}  // namespace nimbrel::auth
