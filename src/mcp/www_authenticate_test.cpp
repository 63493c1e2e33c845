/*
 * Checks the header parser and the Bearer lookup, mostly through tables of header text and
 * expected text. describe() flattens parsed challenges into one line, so accepted headers compare
 * as strings; refused ones compare by the complete error message, byte offset included. A failed
 * ASSERT inside a loop ends that test, so the rows after it go unchecked.
 */
#include "mcp/www_authenticate.h"

#include <gtest/gtest.h>

namespace nimbrel::mcp {
namespace {

// Challenges written back as text, so each row compares one line.
std::string describe(const std::vector<authChallenge>& challenges) {
  std::string out;
  for (const auto& c : challenges) {
    if (!out.empty()) out += " | ";
    out += c.scheme;
    // The angle brackets tell a token68 from a parameter: "Negotiate <abc+/==>" against "Bearer
    // realm=[x]".
    if (!c.token68.empty()) out += " <" + c.token68 + ">";
    for (const auto& [name, value] : c.params) out += " " + name + "=[" + value + "]";
  }
  return out;
}

// An empty header and one of bare commas both succeed with no challenges, which describe() shows
// as "".
TEST(WWWAuthenticate, ReadsChallenges) {
  struct row {
    const char* header;
    const char* want;
  } rows[] = {
      // What the reference SDK's example server sends on a request without a token.
      {R"(Bearer error="invalid_token", error_description="Missing Authorization header", )"
       R"(resource_metadata="http://localhost:3010/.well-known/oauth-protected-resource/mcp")",
       "Bearer error=[invalid_token] error_description=[Missing Authorization header] "
       "resource_metadata=[http://localhost:3010/.well-known/oauth-protected-resource/mcp]"},
      {"Bearer", "Bearer"},
      // Escapes inside quotes; commas and "=" inside quotes do not split.
      {R"(Bearer error_description="say \"no\", a\\b=c")",
       R"(Bearer error_description=[say "no", a\b=c])"},
      // Parameter names fold to lower case; values keep theirs.
      {R"(Bearer Resource_Metadata="HTTPS://X", SCOPE=Read)",
       "Bearer resource_metadata=[HTTPS://X] scope=[Read]"},
      // Several challenges in one header, with token68 and empty list elements.
      {R"(Basic realm="a b", Bearer scope="read write" , , DPoP algs="ES256")",
       "Basic realm=[a b] | Bearer scope=[read write] | DPoP algs=[ES256]"},
      {"Negotiate abc+/==, Bearer realm=x", "Negotiate <abc+/==> | Bearer realm=[x]"},
      {"Basic, Bearer", "Basic | Bearer"},
      // White space around "=" and tabs between parameters.
      {"Bearer realm = \"x\",\terror=invalid_token", "Bearer realm=[x] error=[invalid_token]"},
      {"", ""},
      {" , ", ""},
  };
  for (const auto& r : rows) {
    auto got = parseWWWAuthenticate(r.header);
    ASSERT_TRUE(got) << r.header << ": " << got.error().message();
    EXPECT_EQ(describe(*got), r.want) << r.header;
  }
}

// Offsets count from 0. In Bearer realm="open the quote is at byte 13, and the error points there;
// in the row with realm= last, the value is missing at byte 24, the header's length.
TEST(WWWAuthenticate, RefusesMalformedHeaders) {
  struct row {
    const char* header;
    const char* want;
  } rows[] = {
      {R"(Bearer realm="open)", "unterminated quoted string at byte 13"},
      {R"(Bearer realm="a\)", "unterminated quoted string at byte 13"},
      {R"(Bearer scope="a", realm=)",
       "expected a parameter value at byte 24 of the WWW-Authenticate header"},
      {R"(Bearer realm="a" scope="b")", "expected \",\" at byte 17 of the WWW-Authenticate header"},
      {"Bearer\"x\"", "expected a space or \",\" at byte 6 of the WWW-Authenticate header"},
      {"=x", "expected an authentication scheme at byte 0 of the WWW-Authenticate header"},
      {"Bearer realm=\"a\nb\"",
       "expected a visible character in a quoted string at byte 15 of the WWW-Authenticate header"},
  };
  for (const auto& r : rows) {
    auto got = parseWWWAuthenticate(r.header);
    ASSERT_FALSE(got) << r.header << " read as " << describe(*got);
    EXPECT_EQ(got.error().message(), r.want) << r.header;
  }
}

// The lower-case scheme shows that case is ignored, and the trailing Bearer scope=ignored that the
// first match wins. The Basic challenge in front is passed over.
TEST(WWWAuthenticate, FindsTheBearerChallenge) {
  auto found = findBearerChallenge(
      R"(Basic realm="x", bearer resource_metadata="https://r/m", scope="a b", )"
      R"(error="insufficient_scope", error_description="more", Bearer scope=ignored)");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->resourceMetadata, "https://r/m");
  EXPECT_EQ(found->scope, "a b");
  EXPECT_EQ(found->error, "insufficient_scope");
  EXPECT_EQ(found->errorDescription, "more");

  EXPECT_FALSE(findBearerChallenge(R"(Basic realm="x")"));
  // The unclosed quote makes the whole header unreadable, so the result is the same as with no
  // Bearer at all.
  EXPECT_FALSE(findBearerChallenge(R"(Bearer realm="open)"));
  // A challenge without parameters still counts as found; its fields are just empty.
  auto bare = findBearerChallenge("Bearer");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->resourceMetadata, "");
}

}  // namespace
}  // namespace nimbrel::mcp
