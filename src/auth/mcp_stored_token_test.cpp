/*
 * Tests when a stored token counts as due and what a refresh does to the returned and the saved
 * entry. A fake token endpoint supplies the server's replies and records the request bodies, while
 * the credentials file lives in a temporary directory. The time is passed in as a constant, so
 * expiries can be compared exactly.
 */
#include "auth/mcp_stored_token.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/token_endpoint.h"

namespace nimbrel::auth {
namespace {

constexpr long long kNow = 1781600000;

TEST(MCPStoredToken, DueWhenExpiredOrAboutTo) {
  // The rows at 61 and 60 seconds sit on either side of the one-minute margin: 60 seconds left is
  // already due.
  struct row {
    long long expiresAt;
    bool due;
  } rows[] = {
      {0, false},  // no lifetime named: used until the server refuses it
      {kNow + 3600, false}, {kNow + 61, false}, {kNow + 60, true}, {kNow - 1, true},
  };
  for (const auto& r : rows) {
    config::mcpCredential c{.accessToken = "a", .expiresAt = r.expiresAt};
    EXPECT_EQ(storedTokenDue(c, kNow), r.due) << r.expiresAt;
  }
}

class MCPStoredTokenRefresh : public ::testing::Test {
 protected:
  config::mcpCredential stored() const {
    // The refresh itself does not look at expiresAt; it runs whenever it is called.
    return {
        .serverURL = "https://mcp.example/mcp",
        .accessToken = "old-at",
        .refreshToken = "old-rt",
        .expiresAt = kNow - 5,
        .clientID = "cid",
        .tokenEndpointAuthMethod = "none",
        .tokenEndpoint = endpoint.url(),
        .resource = "https://mcp.example/mcp",
        .scopes = {"read"},
    };
  }
  std::string path() const { return dir.file("mcp_credentials.json"); }

  support::fakeTokenEndpoint endpoint;
  support::TempDir dir;
  const http::HTTPClient httpClient{std::chrono::seconds(30)};
};

TEST_F(MCPStoredTokenRefresh, SavesTheRenewedTokens) {
  endpoint.reply(200, R"({"access_token":"new-at","token_type":"Bearer","expires_in":600})");
  // Nothing was saved beforehand, so the entry loaded below was written by this refresh.
  auto renewed = refreshStoredToken(httpClient, path(), stored(), kNow);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(endpoint.bodies().back(),
            "client_id=cid&grant_type=refresh_token&refresh_token=old-rt&"
            "resource=https%3A%2F%2Fmcp.example%2Fmcp");
  auto saved = config::loadMCPCredential(path(), "https://mcp.example/mcp");
  ASSERT_TRUE(saved && *saved);
  // The returned and the saved entry must agree, so both go through the same checks.
  for (const config::mcpCredential& c : {*renewed, **saved}) {
    EXPECT_EQ(c.accessToken, "new-at");
    EXPECT_EQ(c.refreshToken, "old-rt");  // none issued: the old one stays usable
    EXPECT_EQ(c.expiresAt, kNow + 600);
    EXPECT_EQ(c.scopes, std::vector<std::string>{"read"});
  }

  // The reverse of the first reply: it brings a new refresh token and scopes but no lifetime, so
  // the earlier expiry must give way to 0 instead of being kept.
  endpoint.reply(200, R"({"access_token":"at3","refresh_token":"rt3","scope":"read write"})");
  renewed = refreshStoredToken(httpClient, path(), *renewed, kNow);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->refreshToken, "rt3");  // rotated
  EXPECT_EQ(renewed->expiresAt, 0);
  EXPECT_EQ(renewed->scopes, (std::vector<std::string>{"read", "write"}));
}

TEST_F(MCPStoredTokenRefresh, AFailedRefreshNamesTheCommandAndKeepsTheEntry) {
  // Saved first, so that the end of the test can show that the refused grant left the file's entry
  // alone.
  ASSERT_TRUE(config::saveMCPCredential(path(), stored()));
  endpoint.reply(400, R"({"error":"invalid_grant"})");
  auto renewed = refreshStoredToken(httpClient, path(), stored(), kNow);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(),
            "the sign-in to https://mcp.example/mcp could not be renewed: token request to " +
                endpoint.url() +
                ": HTTP 400: invalid_grant; sign in again with `nimbrel-cli auth login "
                "--protocol mcp --jsonrpc-url https://mcp.example/mcp`");
  // The message is meant for the user to read, so it must not carry the refresh token.
  EXPECT_EQ(renewed.error().message().find("old-rt"), std::string::npos);
  auto saved = config::loadMCPCredential(path(), "https://mcp.example/mcp");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->accessToken, "old-at");
}

}  // namespace
}  // namespace nimbrel::auth
