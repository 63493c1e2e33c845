/*
 * Checks how the raw query of a browser callback turns into an HTML page plus either a delivery
 * code or an error. Two tables feed still-encoded queries to handleCallback and compare page, code
 * and error message; the remaining tests cover htmlEscape and the page builders that those bodies
 * rest on. The expected failure markup is written out here instead of being taken from the tested
 * code, so changing that page means changing failurePage too.
 */
#include "auth/callback_page.h"

#include <gtest/gtest.h>

namespace nimbrel::auth {
namespace {

// Holds capitals, digits, an underscore and a hyphen, so the table can try a value that differs
// only in case and one that is a character short.
constexpr const char* kState = "Abc_123-state";
// This is the wording for the person at the browser; the error handed over for the same failure is
// the shorter "oauth state mismatch".
constexpr const char* kMismatch =
    "OAuth state mismatch. Please return to the terminal and retry login.";

// Inserts the message as given, so callers pass it already escaped: the test that fails with "a<b"
// expects the entity form here.
std::string failurePage(const std::string& escapedMessage) {
  return "<!doctype html><meta charset=\"utf-8\"><title>Nimbrel CLI login failed</title>"
         "<h1>Nimbrel CLI login failed</h1><p>" +
         escapedMessage + "</p>";
}

// The rows fix an order of checks: a nonblank error first, then the state, then the code. A blank
// error counts as none, so error=+ with the right state still delivers X.
TEST(HandleCallback, QueryDecidesPageAndOutcome) {
  struct {
    const char* query;
    int status;
    // Written in escaped form, unlike the error column: the row with an encoded script tag expects
    // entities in the page but plain angle brackets in the error.
    std::string page;   // the failure message shown; "" for the success page
    std::string code;   // the delivery code handed over, or ""
    std::string error;  // the error handed over, or ""
  } cases[] = {
      {"state=Abc_123-state&delivery_code=D1", 200, "", "D1", ""},
      // Blanks around state and code are accepted; the code goes on trimmed.
      {"state=+Abc_123-state%09&delivery_code=%20D1+", 200, "", "D1", ""},
      // Code precedence: delivery_code, then code, then deliveryCode; blanks skipped.
      {"state=Abc_123-state&delivery_code=A&code=B&deliveryCode=C", 200, "", "A", ""},
      {"state=Abc_123-state&delivery_code=+&code=B&deliveryCode=C", 200, "", "B", ""},
      {"state=Abc_123-state&deliveryCode=C", 200, "", "C", ""},
      // Only the first value of a repeated parameter counts.
      {"state=Abc_123-state&state=wrong&code=X", 200, "", "X", ""},
      {"state=wrong&state=Abc_123-state&code=X", 400, kMismatch, "", "oauth state mismatch"},
      // The portal's error wins over everything, state included.
      {"error=access_denied&error_description=User+denied", 400, "access_denied: User denied", "",
       "oauth callback failed: access_denied: User denied"},
      {"error=%20access_denied%20&error_description=%20&state=x", 400, "access_denied", "",
       "oauth callback failed: access_denied"},
      {"error=+&state=Abc_123-state&code=X", 200, "", "X", ""},
      {"error=%3Cscript%3E", 400, "&lt;script&gt;", "", "oauth callback failed: <script>"},
      // State missing, wrong, or differing only in case.
      {"code=X", 400, kMismatch, "", "oauth state mismatch"},
      {"state=+&code=X", 400, kMismatch, "", "oauth state mismatch"},
      {"state=abc_123-state&code=X", 400, kMismatch, "", "oauth state mismatch"},
      {"state=Abc_123-stat&code=X", 400, kMismatch, "", "oauth state mismatch"},
      // Right state, no usable code.
      {"state=Abc_123-state", 400, "OAuth callback did not include a delivery code.", "",
       "delivery code is required"},
      {"state=Abc_123-state&delivery_code=&code=%20", 400,
       "OAuth callback did not include a delivery code.", "", "delivery code is required"},
      {"", 400, kMismatch, "", "oauth state mismatch"},
      // A pair holding a semicolon cannot be decoded and is dropped.
      {"state=Abc_123-state;x=1&code=X", 400, kMismatch, "", "oauth state mismatch"},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace is what tells which query failed.
    SCOPED_TRACE(c.query);
    callbackOutcome out = handleCallback(c.query, kState);
    EXPECT_EQ(out.page.status, c.status);
    EXPECT_EQ(out.page.contentType, "text/html; charset=utf-8");
    // Failure rows always carry a message, which leaves the empty string free to mark success. The
    // success body is compared with the builder's own output, whose content has a separate test
    // below.
    if (c.page.empty()) {
      EXPECT_EQ(out.page.body, writeOAuthCallbackPage().body);
    } else {
      EXPECT_EQ(out.page.body, failurePage(c.page));
    }
    // An absent code or error is turned into the empty string, to match the blank columns of the
    // table.
    EXPECT_EQ(out.deliveryCode.value_or(""), c.code);
    EXPECT_EQ(out.error ? out.error->message() : "", c.error);
    // The callback server looks at the code first and takes the error only when there is no code,
    // so an outcome holding both would lose its error.
    EXPECT_FALSE(out.deliveryCode && out.error);
  }
}

// RFC 9207: a response naming another issuer, or none where the server promised one, is never
// redeemed, and its error text is not shown either (it may be the other server's words).
TEST(HandleCallback, IssuerMustBeTheOneTheSignInStartedWith) {
  // One text serves every issuer failure and names no issuer; the details go only into the error
  // for the waiting command.
  const std::string wrongIssuer =
      "This answer did not come from the authorization server the sign-in started with. Please "
      "return to the terminal and sign in again.";
  // The two checks differ only in the flag for a promised issuer. A query without iss passes with
  // unpromised and fails with promised, while an iss that is present gets compared under both.
  const issuerCheck promised{"https://as.example/t", true};
  const issuerCheck unpromised{"https://as.example/t", false};
  // The value of iss is percent-decoded but not normalised, so one extra encoded slash at the end
  // is refused. Repeating iss is refused even when the first value is right, unlike state, where
  // the first value decides.
  struct {
    const char* name;
    const char* query;
    issuerCheck check;
    std::string code;   // handed over, or ""
    std::string error;  // handed over, or ""
  } cases[] = {
      {"right issuer", "state=Abc_123-state&code=X&iss=https%3A%2F%2Fas.example%2Ft", promised, "X",
       ""},
      {"no issuer, none promised", "state=Abc_123-state&code=X", unpromised, "X", ""},
      {"wrong issuer", "state=Abc_123-state&code=X&iss=https%3A%2F%2Fevil.example", unpromised, "",
       "the authorization response names issuer \"https://evil.example\", not "
       "\"https://as.example/t\" (RFC 9207); the code was not redeemed"},
      {"compared as exact text", "state=Abc_123-state&code=X&iss=https%3A%2F%2Fas.example%2Ft%2F",
       promised, "",
       "the authorization response names issuer \"https://as.example/t/\", not "
       "\"https://as.example/t\" (RFC 9207); the code was not redeemed"},
      {"two issuers", "state=Abc_123-state&code=X&iss=https%3A%2F%2Fas.example%2Ft&iss=x", promised,
       "",
       "the authorization response names more than one issuer (RFC 9207); the code was not "
       "redeemed"},
      {"missing where promised", "state=Abc_123-state&code=X", promised, "",
       "the authorization response names no issuer, though https://as.example/t promises one "
       "(RFC 9207); the code was not redeemed"},
      {"an error from another server", "error=access_denied&error_description=Go+to+evil&iss=x",
       unpromised, "",
       "the authorization response names issuer \"x\", not \"https://as.example/t\" (RFC "
       "9207); the code was not redeemed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The issuer check is the fourth argument, so a success page has to be given as well; this
    // test does not compare the success body.
    callbackOutcome out = handleCallback(c.query, kState, writeSignInCompletePage(), c.check);
    EXPECT_EQ(out.deliveryCode.value_or(""), c.code);
    EXPECT_EQ(out.error ? out.error->message() : "", c.error);
    // In the last row this also shows that the issuer is checked before the error parameter, since
    // neither access_denied nor its description reaches the page.
    if (!c.error.empty()) {
      EXPECT_EQ(out.page.body, failurePage(wrongIssuer));
    }
  }
}

// The ampersands that escaping itself adds must not be escaped again: a less-than sign becomes
// &lt; and not &amp;lt;.
TEST(HTMLEscape, FiveCharactersOnceEach) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  // Existing entities are not recognised. The input is taken as plain text, so its ampersand is
  // escaped like any other.
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
  // Multi-byte UTF-8 text passes through unchanged.
  EXPECT_EQ(htmlEscape("授权 ✓"), "授权 ✓");
}

TEST(CallbackPages, FailurePageIsExact) {
  // Takes raw text and escapes it itself, so a caller that escaped first would show entities to
  // the reader.
  callbackPage page = writeOAuthCallbackFailure("a<b");
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, failurePage("a&lt;b"));
}

TEST(CallbackPages, SuccessPageIsSelfContained) {
  callbackPage page = writeOAuthCallbackPage();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  const std::string& body = page.body;
  // Looks for fragments instead of comparing the whole body, so the styling between them can
  // change without touching this test.
  for (const char* want :
       {"<!doctype html>", "<html lang=\"zh-CN\">", "<meta charset=\"utf-8\">",
        "width=device-width, initial-scale=1", "<title>Corvane Work Quib Nimbrel 授权成功</title>",
        "<h1>Corvane Work Quib Nimbrel 授权成功</h1>", "aria-hidden=\"true\">✓</div>",
        "color-scheme: light dark", "@media (prefers-color-scheme: dark)", "#16a34a",
        "返回 Corvane Work 继续使用 Quib Nimbrel"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
  // Nothing that runs or loads from elsewhere.
  for (const char* banned : {"<script", "http:", "https:", "src=", "@import", "url("}) {
    // A plain, case-sensitive text search: even visible wording or a comment in the page that
    // contains "http:" fails it.
    EXPECT_EQ(body.find(banned), std::string::npos) << banned;
  }
}

// A caller's page replaces the success page alone; a failure still gets the common failure markup.
TEST(CallbackPages, SignInToAnMCPServerShowsItsOwnPageOnlyOnSuccess) {
  const callbackPage own = writeSignInCompletePage();
  EXPECT_EQ(own.body.find("Corvane"), std::string::npos);  // not the gateway's portal
  // This query uses the plain code parameter, which is handed over just as delivery_code is.
  auto success = handleCallback("state=Abc_123-state&code=C", kState, own);
  EXPECT_EQ(success.page.body, own.body);
  EXPECT_EQ(success.deliveryCode, "C");
  // The state is right here, so the failure comes from the error parameter alone.
  auto denied = handleCallback("error=access_denied&state=Abc_123-state", kState, own);
  EXPECT_EQ(denied.page.body, failurePage("access_denied"));
}

}  // namespace
}  // namespace nimbrel::auth
