/*
 * Holds the JSON form of the session and ready records fixed and checks that reading it back gives
 * the same values. The writer tests compare exact text, so member order, number form and escaping
 * all count. The round trips pass that text on to the parsers. The remaining tests give the
 * parsers hand-written JSON to show what is tolerated (unknown, missing and null members) and what
 * fails (a member or a whole document of the wrong kind).
 */
#include "auth/detached_records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"

namespace nimbrel::auth {
namespace {

// A gateway session with every member set except the two of an MCP sign-in; tests alter their own
// copy to reach their case. No two values are equal, so a parser that swapped two members would be
// caught by the round trip.
detachedOAuthLoginSession fullSession() {
  return {
      .State = "st-1",
      .CodeVerifier = "verifier",
      .CodeChallenge = "challenge",
      .OAuthBaseURL = "https://oauth.example",
      .JSONRPCURL = "https://gw.example/rpc?a=1&b=2",
      .CallbackAddr = "127.0.0.1:3000",
      .ClientID = "tarnwick",
      .SettingsPath = "~/s/settings.json",
      .GatewayEnv = "prod",
      .TimeoutSeconds = 90,
      .CreatedAt = "2025-06-04T08:42:50Z",
      .ReadyPath = "/s/auth-login-st-1.ready.json",
  };
}

TEST(DetachedRecords, SessionIsWrittenInDeclaredOrder) {
  // Sorting the members, or printing the timeout as 90.0 or "90", would break this.
  EXPECT_EQ(base::writeIndentedJSON(toJSON(fullSession())),
            "{\n"
            "  \"state\": \"st-1\",\n"
            "  \"code_verifier\": \"verifier\",\n"
            "  \"code_challenge\": \"challenge\",\n"
            "  \"oauth_base_url\": \"https://oauth.example\",\n"
            "  \"jsonrpc_url\": \"https://gw.example/rpc?a=1\\u0026b=2\",\n"
            "  \"callback_addr\": \"127.0.0.1:3000\",\n"
            "  \"client_id\": \"tarnwick\",\n"
            "  \"settings_path\": \"~/s/settings.json\",\n"
            "  \"gateway_env\": \"prod\",\n"
            "  \"timeout_seconds\": 90,\n"
            "  \"created_at\": \"2025-06-04T08:42:50Z\",\n"
            "  \"ready_path\": \"/s/auth-login-st-1.ready.json\"\n"
            "}");
}

TEST(DetachedRecords, EmptyReadyPathIsLeftOut) {
  auto session = fullSession();
  session.ReadyPath.clear();
  std::string text = base::writeIndentedJSON(toJSON(session));
  EXPECT_EQ(text.find("ready_path"), std::string::npos);
  // With ready_path gone, created_at is the last member and must have no comma after it.
  EXPECT_TRUE(text.ends_with("\"created_at\": \"2025-06-04T08:42:50Z\"\n}"));
}

TEST(DetachedRecords, SessionRoundTrips) {
  auto original = fullSession();
  // This is -(2^53 + 1). Passing through a double would round it to -9007199254740992, so the
  // comparison below would fail. The negative sign also shows that the records put no lower limit
  // on the timeout.
  original.TimeoutSeconds = -9007199254740993;  // not representable as a double
  auto back = parseDetachedOAuthLoginSession(base::writeIndentedJSON(toJSON(original)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->State, original.State);
  EXPECT_EQ(back->CodeVerifier, original.CodeVerifier);
  EXPECT_EQ(back->CodeChallenge, original.CodeChallenge);
  EXPECT_EQ(back->OAuthBaseURL, original.OAuthBaseURL);
  EXPECT_EQ(back->JSONRPCURL, original.JSONRPCURL);
  EXPECT_EQ(back->CallbackAddr, original.CallbackAddr);
  EXPECT_EQ(back->ClientID, original.ClientID);
  EXPECT_EQ(back->SettingsPath, original.SettingsPath);
  EXPECT_EQ(back->GatewayEnv, original.GatewayEnv);
  EXPECT_EQ(back->TimeoutSeconds, original.TimeoutSeconds);
  EXPECT_EQ(back->CreatedAt, original.CreatedAt);
  EXPECT_EQ(back->ReadyPath, original.ReadyPath);
}

TEST(DetachedRecords, MCPSignInMembersRoundTripAndStayOutOfGatewaySessions) {
  // An unset plan and an empty credentials path must leave no key at all, not one holding null or
  // an empty string.
  EXPECT_EQ(base::writeIndentedJSON(toJSON(fullSession())).find("mcp_sign_in"), std::string::npos);
  EXPECT_EQ(base::writeIndentedJSON(toJSON(fullSession())).find("credentials_path"),
            std::string::npos);

  auto original = fullSession();
  // The record does not look inside the plan, so any object serves here; the nested array shows
  // that it is carried whole.
  original.MCPSignIn = base::JSONObject{{"server_url", "https://mcp.example/v1"},
                                        {"scopes", base::JSONArray{"a", "b"}}};
  original.CredentialsPath = "/home/u/.cfg/mcp_credentials.json";
  std::string text = base::writeIndentedJSON(toJSON(original));
  EXPECT_TRUE(text.ends_with("  \"credentials_path\": \"/home/u/.cfg/mcp_credentials.json\"\n}"))
      << text;
  auto back = parseDetachedOAuthLoginSession(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->MCPSignIn);
  // Comparing compact text covers the nested values and their order in one check.
  EXPECT_EQ(base::writeCompactJSON(*back->MCPSignIn), base::writeCompactJSON(*original.MCPSignIn));
  EXPECT_EQ(back->CredentialsPath, original.CredentialsPath);
  EXPECT_EQ(back->CodeVerifier, original.CodeVerifier);
}

TEST(DetachedRecords, ReadyIsWrittenInDeclaredOrderAndRoundTrips) {
  detachedOAuthLoginReady ready{.CallbackURL = "http://127.0.0.1:4000/callback",
                                .PID = 4242,
                                .CreatedAt = "2025-06-04T08:42:50Z"};
  std::string text = base::writeIndentedJSON(toJSON(ready));
  EXPECT_EQ(text,
            "{\n"
            "  \"callback_url\": \"http://127.0.0.1:4000/callback\",\n"
            "  \"pid\": 4242,\n"
            "  \"created_at\": \"2025-06-04T08:42:50Z\"\n"
            "}");
  auto back = parseDetachedOAuthLoginReady(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->CallbackURL, ready.CallbackURL);
  EXPECT_EQ(back->PID, ready.PID);
  EXPECT_EQ(back->CreatedAt, ready.CreatedAt);
  // The key was absent from the text, so the member keeps its empty default.
  EXPECT_EQ(back->AuthorizationURL, "");

  // An MCP sign-in's helper builds the authorization URL itself and hands it back here.
  ready.AuthorizationURL = "https://as.example/authorize?client_id=c&state=s";
  // The same record is written again with the URL set. It has to come after created_at, with &
  // escaped in the text and restored on reading.
  text = base::writeIndentedJSON(toJSON(ready));
  EXPECT_TRUE(text.ends_with(
      "  \"authorization_url\": \"https://as.example/authorize?client_id=c\\u0026state=s\"\n}"))
      << text;
  back = parseDetachedOAuthLoginReady(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->AuthorizationURL, ready.AuthorizationURL);
}

TEST(DetachedRecords, ReadersAreLenient) {
  // Unknown keys are ignored; missing and null members read as empty or zero.
  auto session = parseDetachedOAuthLoginSession(
      R"({"state": "s", "extra": {"x": [1]}, "timeout_seconds": null, "ready_path": null})");
  // The unknown member holds nested values and is still skipped whole. The null timeout must count
  // as missing, not as a member of the wrong kind.
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->State, "s");
  EXPECT_EQ(session->CodeVerifier, "");
  EXPECT_EQ(session->TimeoutSeconds, 0);
  EXPECT_EQ(session->ReadyPath, "");

  // An object without members is the smallest text that parses. Whether an empty URL and PID 0 are
  // acceptable is for the caller to decide.
  auto ready = parseDetachedOAuthLoginReady("{}");
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->PID, 0);
  EXPECT_EQ(ready->CallbackURL, "");
}

// The two bare numbers fail for different reasons: 1.5 leaves text after the integer, and
// 99999999999999999999 is above the int64_t maximum of 9223372036854775807. Both messages quote
// the number as written, while the other members are reported by their kind.
TEST(DetachedRecords, WrongKindsFail) {
  struct {
    const char* text;
    const char* error;  // empty: only that it fails
  } cases[] = {
      {R"({"pid": "12"})", R"("pid": want an integer, got string)"},
      {R"({"pid": 1.5})", R"("pid": want an integer, got 1.5)"},
      {R"({"pid": 99999999999999999999})", R"("pid": want an integer, got 99999999999999999999)"},
      {R"({"callback_url": 5})", R"("callback_url": want a string, got number)"},
      {R"({"created_at": ["x"]})", R"("created_at": want a string, got array)"},
      {"[]", "want a JSON object, got array"},
      {R"("text")", "want a JSON object, got string"},
      {"null", "want a JSON object, got null"},
      {"{", ""},  // the reader's own message
      {"", ""},
  };
  for (const auto& c : cases) {
    auto ready = parseDetachedOAuthLoginReady(c.text);
    ASSERT_FALSE(ready) << c.text;
    if (*c.error != '\0') {
      EXPECT_EQ(ready.error().message(), c.error) << c.text;
    }
  }
  struct {
    const char* text;
    const char* error;
  } sessions[] = {
      {R"({"timeout_seconds": "90"})", R"("timeout_seconds": want an integer, got string)"},
      {R"({"mcp_sign_in": ["https://mcp"]})", R"("mcp_sign_in": want an object, got array)"},
      {R"({"mcp_sign_in": "https://mcp"})", R"("mcp_sign_in": want an object, got string)"},
      {R"({"credentials_path": 1})", R"("credentials_path": want a string, got number)"},
      {R"({"authorization_url": {}})", ""},  // not a session member: ignored
  };
  for (const auto& c : sessions) {
    auto session = parseDetachedOAuthLoginSession(c.text);
    // An empty error means the opposite of what it means in the table above: here the text must
    // parse. The continue skips the checks below, which need a failed result.
    if (*c.error == '\0') {
      EXPECT_TRUE(session) << c.text;
      continue;
    }
    ASSERT_FALSE(session) << c.text;
    EXPECT_EQ(session.error().message(), c.error) << c.text;
  }
  // The ready parser does know this key, so the kind that a session ignores makes the read fail
  // here.
  auto ready = parseDetachedOAuthLoginReady(R"({"authorization_url": 3})");
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), R"("authorization_url": want a string, got number)");
}

}  // namespace
}  // namespace nimbrel::auth
