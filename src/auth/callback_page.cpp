/*
 * Turns the query of a callback request into a page for the browser and either a code or an error
 * for the waiting login. handleCallback checks the issuer, then a reported error, then the state,
 * and only then looks for the code, so a code is never returned from a response that failed an
 * earlier check. Each refusal goes through failed(), which builds the page and the error together.
 * Nothing is kept between calls, so the outcome depends on the arguments alone.
 */
#include "auth/callback_page.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "config/endpoints.h"
#include "http/url.h"

namespace nimbrel::auth {
namespace {

// Fixed text with nothing inserted, so it needs no escaping. The styles are inline, so the page
// asks the callback server for no further file.
constexpr std::string_view kSuccessPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane Work Quib Nimbrel 授权成功</title>
<style>
:root { color-scheme: light dark; }
* { box-sizing: border-box; }
body {
  margin: 0;
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
  background: #f6f7fb;
  color: #172033;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif;
}
.card {
  width: 420px;
  max-width: calc(100vw - 40px);
  padding: 32px;
  border-radius: 20px;
  background: #ffffff;
  box-shadow: 0 12px 40px rgba(23, 32, 51, 0.12);
  text-align: center;
}
.mark {
  width: 56px;
  height: 56px;
  margin: 0 auto 18px;
  border-radius: 50%;
  background: #16a34a;
  color: #ffffff;
  font-size: 32px;
  line-height: 56px;
}
h1 {
  margin: 0 0 10px;
  font-size: 24px;
  letter-spacing: -0.02em;
}
p {
  margin: 0;
  font-size: 15px;
  line-height: 1.7;
  color: #5d6b82;
}
@media (prefers-color-scheme: dark) {
  body { background: #0f172a; color: #f8fafc; }
  .card { background: #111827; box-shadow: 0 12px 40px rgba(0, 0, 0, 0.45); }
  p { color: #cbd5e1; }
}
</style>
</head>
<body>
<main class="card">
<div class="mark" aria-hidden="true">✓</div>
<h1>Corvane Work Quib Nimbrel 授权成功</h1>
<p>授权信息已发送到本地 CLI。现在可以关闭此页面，返回 Corvane Work 继续使用 Quib Nimbrel。</p>
</main>
</body>
</html>
)html";

const std::string kStateMismatchPage =
    "OAuth state mismatch. Please return to the terminal and retry login.";
const std::string kMissingCodePage = "OAuth callback did not include a delivery code.";
const std::string kWrongIssuerPage =
    "This answer did not come from the authorization server the sign-in started with. Please "
    "return to the terminal and sign in again.";

// Why the response's `iss` is not the expected issuer's, or nullopt when it is.
std::optional<base::Error> issuerProblem(const http::formValues& query, const issuerCheck& want) {
  auto it = std::ranges::find_if(query, [](const auto& pair) { return pair.first == "iss"; });
  // The second value of the pair is a list, so empty() asks whether `iss` has any value at all,
  // not whether its text is blank.
  if (it == query.end() || it->second.empty()) {
    // A server that made no promise may leave `iss` out, and the response then passes on to the
    // other checks.
    if (!want.required) return std::nullopt;
    return base::errorf(
        "the authorization response names no issuer, though %s promises one (RFC 9207); the "
        "code was not redeemed",
        want.issuer);
  }
  // A repeated `iss` is refused even if one of the values, or all of them, would match; comparing
  // only the first would let a second one through unnoticed.
  if (it->second.size() > 1) {
    return base::errorf(
        "the authorization response names more than one issuer (RFC 9207); the code was not "
        "redeemed");
  }
  // No normalizing takes place: a trailing slash or a different letter case makes another issuer.
  if (it->second.front() == want.issuer) return std::nullopt;
  return base::errorf(
      "the authorization response names issuer %q, not %q (RFC 9207); the code was not redeemed",
      it->second.front(), want.issuer);
}

// The page text and the error are separate because they have different readers, the browser and
// the terminal. Pass the message unescaped; the page writer escapes it.
callbackOutcome failed(std::string_view pageMessage, base::Error error) {
  return {writeOAuthCallbackFailure(pageMessage), std::nullopt, std::move(error)};
}

}  // namespace

callbackPage writeOAuthCallbackPage() {
  return {200, "text/html; charset=utf-8", std::string(kSuccessPage)};
}

callbackPage writeSignInCompletePage() {
  return {200, "text/html; charset=utf-8",
          "<!doctype html><meta charset=\"utf-8\"><title>Signed in</title>"
          "<h1>Signed in</h1><p>nimbrel-cli has what it needs. You can close this page and "
          "return to the terminal.</p>"};
}

callbackPage writeOAuthCallbackFailure(std::string_view message) {
  std::string body =
      "<!doctype html><meta charset=\"utf-8\"><title>Nimbrel CLI login failed</title>"
      "<h1>Nimbrel CLI login failed</h1><p>";
  // The message can carry text straight from the query, such as error_description, so it must be
  // escaped before it becomes part of the HTML.
  body += htmlEscape(message);
  body += "</p>";
  return {400, "text/html; charset=utf-8", std::move(body)};
}

callbackOutcome handleCallback(std::string_view rawQuery, std::string_view expectedState,
                               const std::optional<callbackPage>& successPage,
                               const std::optional<issuerCheck>& issuer) {
  http::formValues query = http::parseQuery(rawQuery);

  if (issuer) {
    if (auto problem = issuerProblem(query, *issuer)) {
      return failed(kWrongIssuerPage, std::move(*problem));
    }
  }

  // Read before the state, so a refusal that comes back without a state still shows its own reason
  // instead of a state mismatch.
  std::string portalError = base::trim(http::firstQueryValue(query, "error"));
  if (!portalError.empty()) {
    std::string description = base::trim(http::firstQueryValue(query, "error_description"));
    // With error "access_denied" and description "not allowed" this gives "access_denied: not
    // allowed"; without a description the error word stands alone.
    std::string message = description.empty() ? portalError : portalError + ": " + description;
    return failed(message, base::errorf("oauth callback failed: %s", message));
  }

  std::string state = base::trim(http::firstQueryValue(query, "state"));
  // The empty test is needed on its own: were expectedState ever empty, a response with no state
  // would otherwise count as a match. Only the received state is trimmed, so the expected one must
  // carry no outer blanks.
  if (state.empty() || state != expectedState) {
    return failed(kStateMismatchPage, base::Error("oauth state mismatch"));
  }

  // Three parameter names are accepted, and the order decides when several are present:
  // delivery_code=x&code=y yields x.
  std::string code = config::firstNonEmpty({http::firstQueryValue(query, "delivery_code"),
                                            http::firstQueryValue(query, "code"),
                                            http::firstQueryValue(query, "deliveryCode")});
  if (!code.empty()) {
    // The one place that returns a code, and it leaves the error empty; every other return does
    // the reverse.
    return {successPage ? *successPage : writeOAuthCallbackPage(), code, std::nullopt};
  }
  return failed(kMissingCodePage, base::Error("delivery code is required"));
}

}  // namespace nimbrel::auth
