/*
 * Turns what a CLI run and the sandbox leave behind into plain values that tests can compare, and
 * stands in for the browser during a sign-in. The JSON readers accept a null pointer or the wrong
 * kind of value and give an empty result, so lookups can be chained without checks. Request counts
 * build on the sandbox's request list, and the fixture builds each command's options from its
 * current home directory.
 */
#include "sign_in_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/json_reader.h"
#include "login_support.h"

namespace nimbrel::e2e {

using namespace std::chrono_literals;

std::string originOf(const std::string& url) {
  return url.substr(0, url.find('/', url.find("://") + 3));
}

std::optional<base::JSONValue> parseDocument(const std::string& text) {
  auto value = base::parseJSON(text, {.keepNumberText = true});
  if (!value) return std::nullopt;
  return *value;
}

std::vector<std::string> keysOf(const base::JSONValue* object) {
  std::vector<std::string> keys;
  if (object == nullptr || !object->isObject()) return keys;
  for (const auto& [key, value] : object->asObject()) keys.push_back(key);
  return keys;
}

// A non-string item becomes "?" so that positions and length still match: ["a", 1] gives {"a",
// "?"}.
std::vector<std::string> texts(const base::JSONValue* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->isArray()) return out;
  for (const auto& item : array->asArray()) out.push_back(item.isString() ? item.asString() : "?");
  return out;
}

std::string textOf(const base::JSONValue* object, std::string_view member) {
  const std::string* text = object ? object->findString(member) : nullptr;
  return text ? *text : "";
}

std::string failure(const RunResult& r) {
  EXPECT_EQ(r.status, 1) << r.out;
  // Only a brace at the start of a line counts, so log lines before the document and indented
  // objects inside it are passed over. With no match, npos + 1 wraps to 0 and the whole text is
  // parsed.
  std::size_t start = r.err.starts_with("{") ? 0 : r.err.rfind("\n{") + 1;
  auto doc = parseDocument(r.err.substr(std::min(start, r.err.size())));
  return doc ? textOf(&*doc, "error") : "<no failure document: " + r.err + ">";
}

// An unparsable request list gives an empty result, the same as no matching request.
std::vector<base::JSONValue> received(const Sandbox& sandbox, const std::string& path) {
  std::vector<base::JSONValue> out;
  auto all = parseDocument(sandbox.get("/_sandbox/requests"));
  if (!all || !all->isArray()) return out;
  for (const auto& r : all->asArray()) {
    if (textOf(&r, "path") == path) out.push_back(r);
  }
  return out;
}

long grantCount(const Sandbox& sandbox, const std::string& grantType,
                const std::string& tokenPath) {
  long n = 0;
  for (const auto& r : received(sandbox, tokenPath)) {
    // The leading "?" makes the form body look like a URL query for queryParam.
    if (queryParam("?" + textOf(&r, "body"), "grant_type") == grantType) ++n;
  }
  return n;
}

httplib::Result visit(const std::string& authorizationURL, browser how) {
  if (how == browser::redirected) return browse(authorizationURL);
  auto page = browse(authorizationURL, false);
  if (!page) return page;
  if (how == browser::wrongState) {
    if (page->status != 302) return page;
    std::string location = page->get_header_value("Location");
    // Keeps the real code and replaces only the state, so the state is what the callback has to
    // object to.
    return browse(location.substr(0, location.find('?')) + "?code=" + queryParam(location, "code") +
                  "&state=forged");
  }
  const std::string marker = "name=\"request\" value=\"";
  auto at = page->body.find(marker);
  if (page->status != 200 || at == std::string::npos) return page;
  at += marker.size();
  std::string request = page->body.substr(at, page->body.find('"', at) - at);
  httplib::Client client(originOf(authorizationURL));
  client.set_read_timeout(10s);
  auto decided =
      client.Post(how == browser::approve ? "/as/authorize/approve" : "/as/authorize/deny",
                  "request=" + request, "application/x-www-form-urlencoded");
  // The client does not follow redirects by default, so the 302 is seen here and its Location is
  // visited as a separate step.
  if (!decided || decided->status != 302) return decided;
  return browse(decided->get_header_value("Location"));
}

std::optional<base::JSONValue> storedEntry(const std::string& path, const std::string& serverURL) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  auto doc = parseDocument(readText(path));
  const base::JSONValue* servers = doc ? doc->find("servers") : nullptr;
  const base::JSONValue* entry = servers ? servers->find(serverURL) : nullptr;
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

RunOptions signInFixture::options(std::vector<std::string> args, const Env& extra) const {
  RunOptions o;
  o.args = std::move(args);
  o.env = cleanEnv(home_->path());
  prepare(o);
  // Applied last, so a caller's variable overrides the same one set by prepare.
  for (const auto& [k, v] : extra) o.env[k] = v;
  o.deadline = 30s;
  return o;
}

RunResult signInFixture::run(std::vector<std::string> args, const Env& extra) const {
  RunResult r = runCLI(options(std::move(args), extra));
  EXPECT_FALSE(r.timedOut);
  return r;
}

std::vector<std::string> signInFixture::loginArgs(const std::string& url) {
  return {"auth", "login",           "--protocol",  "mcp",       "--jsonrpc-url",
          url,    "--callback-addr", "127.0.0.1:0", "--timeout", "20"};
}

std::vector<std::string> signInFixture::toolCall(const std::string& url) {
  return {"tool",       "echo", "--input",       R"({"message": "hi"})",
          "--protocol", "mcp",  "--jsonrpc-url", url};
}

}  // namespace nimbrel::e2e
