// The session and ready records of a detached login, as written to and read from their files.
#include <charconv>
#include <optional>
#include <string>

#include "auth/detached_login.h"
#include "base/format.h"
#include "base/json_reader.h"

namespace nimbrel::auth {
namespace {

// Reads members of one object: unknown keys are ignored, missing or null ones keep their zero
// value, and the first member of the wrong kind fails the whole read.
class memberReader {
 public:
  // Keeps a reference, so the object must outlive the reader; both parsers hold it in a local
  // declared before the reader.
  explicit memberReader(const base::JSONValue& object) : object_(object) {}

  void text(std::string_view key, std::string& into) {
    const base::JSONValue* v = present(key);
    if (v == nullptr) return;
    if (!v->isString()) return wrongKind(key, "a string", *v);
    into = v->asString();
  }

  void integer(std::string_view key, int64_t& into) {
    const base::JSONValue* v = present(key);
    if (v == nullptr) return;
    if (!v->isNumber()) return wrongKind(key, "an integer", *v);
    // Numbers are read as their text so a process ID or a span never passes through a double.
    const std::string& digits = v->asNumberText();
    int64_t n = 0;
    // from_chars stops at the first character that does not fit, so the end is checked as well as
    // the error code: for 1.5 it reads 1 and stops at the point without an error.
    // 99999999999999999999 is out of range and sets the code.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      if (!error_) error_ = base::errorf("%q: want an integer, got %s", key, digits);
      return;
    }
    // Stored only once the whole text has been accepted, so a bad number leaves the target as it
    // was.
    into = n;
  }

  // Checks only that the member is an object; what it contains is left to whoever uses it.
  void object(std::string_view key, std::optional<base::JSONValue>& into) {
    const base::JSONValue* v = present(key);
    if (v == nullptr) return;
    if (!v->isObject()) return wrongKind(key, "an object", *v);
    into = *v;
  }

  std::optional<base::Error> error() const { return error_; }

 private:
  // Every typed read goes through here. Once an error is set this returns null, so later reads do
  // nothing and the first error is kept. A missing key and a JSON null also give null, which
  // leaves the target at its default.
  const base::JSONValue* present(std::string_view key) const {
    if (error_) return nullptr;
    const base::JSONValue* v = object_.find(key);
    return v == nullptr || v->isNull() ? nullptr : v;
  }

  // Reached only with a value that present returned, which means no error was set before, so none
  // is overwritten.
  void wrongKind(std::string_view key, std::string_view want, const base::JSONValue& got) {
    error_ = base::errorf("%q: want %s, got %s", key, want, base::jsonKindName(got));
  }

  const base::JSONValue& object_;
  std::optional<base::Error> error_;
};

base::Result<base::JSONValue> parseObject(std::string_view text) {
  base::JSONReadOptions options;
  // The integer reader depends on this option, since it parses the number's text as written.
  options.keepNumberText = true;
  auto value = base::parseJSON(text, options);
  if (!value) return std::unexpected(value.error());
  // Valid JSON of another kind, such as [] or null, fails here; text that is not JSON has already
  // failed with the reader's own error.
  if (!value->isObject())
    return base::fail("want a JSON object, got %s", base::jsonKindName(*value));
  return value;
}

}  // namespace

// Members appear in the file in the order they are added, so moving a call changes the written
// text.
base::JSONValue toJSON(const detachedOAuthLoginSession& session) {
  base::JSONRecord record;
  record.add("state", session.State)
      .add("code_verifier", session.CodeVerifier)
      .add("code_challenge", session.CodeChallenge)
      .add("oauth_base_url", session.OAuthBaseURL)
      .add("jsonrpc_url", session.JSONRPCURL)
      .add("callback_addr", session.CallbackAddr)
      .add("client_id", session.ClientID)
      .add("settings_path", session.SettingsPath)
      .add("gateway_env", session.GatewayEnv)
      .add("timeout_seconds", base::jsonInteger(session.TimeoutSeconds))
      .add("created_at", session.CreatedAt);
  // The optional members follow the fixed ones. Leaving them out loses nothing, since an absent
  // key reads back as the same empty value.
  if (!session.ReadyPath.empty()) record.add("ready_path", session.ReadyPath);
  if (session.MCPSignIn) record.add("mcp_sign_in", *session.MCPSignIn);
  if (!session.CredentialsPath.empty()) record.add("credentials_path", session.CredentialsPath);
  return record;
}

base::Result<detachedOAuthLoginSession> parseDetachedOAuthLoginSession(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::unexpected(object.error());
  detachedOAuthLoginSession s;
  memberReader r(*object);
  // The keys must match those toJSON writes. A misspelt one would not fail: it would count as
  // missing and leave its member empty.
  r.text("state", s.State);
  r.text("code_verifier", s.CodeVerifier);
  r.text("code_challenge", s.CodeChallenge);
  r.text("oauth_base_url", s.OAuthBaseURL);
  r.text("jsonrpc_url", s.JSONRPCURL);
  r.text("callback_addr", s.CallbackAddr);
  r.text("client_id", s.ClientID);
  r.text("settings_path", s.SettingsPath);
  r.text("gateway_env", s.GatewayEnv);
  r.integer("timeout_seconds", s.TimeoutSeconds);
  r.text("created_at", s.CreatedAt);
  r.text("ready_path", s.ReadyPath);
  r.object("mcp_sign_in", s.MCPSignIn);
  r.text("credentials_path", s.CredentialsPath);
  // One check covers all the reads above, because nothing is read after the first bad member. The
  // partly filled session is then dropped.
  if (auto err = r.error()) return std::unexpected(*err);
  return s;
}

base::JSONValue toJSON(const detachedOAuthLoginReady& ready) {
  base::JSONRecord record;
  record.add("callback_url", ready.CallbackURL)
      .add("pid", base::jsonInteger(ready.PID))
      .add("created_at", ready.CreatedAt);
  // Added last and only when set, so the record of a gateway login ends with created_at.
  if (!ready.AuthorizationURL.empty()) record.add("authorization_url", ready.AuthorizationURL);
  return record;
}

base::Result<detachedOAuthLoginReady> parseDetachedOAuthLoginReady(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::unexpected(object.error());
  detachedOAuthLoginReady ready;
  memberReader r(*object);
  // Nothing beyond the kind of a member is checked: {} parses to an empty URL and PID 0, and it is
  // the wait that turns such a record down.
  r.text("callback_url", ready.CallbackURL);
  r.integer("pid", ready.PID);
  r.text("created_at", ready.CreatedAt);
  r.text("authorization_url", ready.AuthorizationURL);
  if (auto err = r.error()) return std::unexpected(*err);
  return ready;
}

}  // namespace nimbrel::auth
