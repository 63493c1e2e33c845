/*
 * Exercises the credentials store end to end on real files below the fixture's home, then the
 * parser alone on strings. The file tests save with saveMCPCredential and check both sides of the
 * result: the raw text and permission bits on disk, and what the load functions give back. Entries
 * come from sample and are compared through describe. The last test is a table that feeds
 * readMCPCredentials good and bad content and compares either the described entries or the exact
 * error text.
 */
#include "config/credentials_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "config/config_fixture.h"
#include "config/endpoints.h"

namespace nimbrel::config {
namespace {

using testing::ConfigTest;
using testing::exists;
using testing::modeOf;
using testing::readText;
using testing::writeText;

// Leaves clientSecret empty, which is why the JSON expected for a plain sample has no
// "client_secret" member.
mcpCredential sample(std::string serverURL, std::string token) {
  return {
      .serverURL = std::move(serverURL),
      .accessToken = std::move(token),
      .refreshToken = "rt",
      .expiresAt = 1781600000,
      .clientID = "client-1",
      .tokenEndpointAuthMethod = "none",
      .tokenEndpoint = "https://as.example/token",
      .resource = "https://mcp.example/mcp",
      .scopes = {"read", "write"},
      .authorizationServer = "https://as.example",
  };
}

// Flattens all eleven fields into one line, so a single EXPECT_EQ covers the whole credential and
// a failure prints both sides. Brackets around each scope keep {"a", "b"} as [a][b], distinct from
// one scope "ab". A new field has to be added here too, or comparisons will miss it.
std::string describe(const mcpCredential& c) {
  std::string scopes;
  for (const auto& s : c.scopes) scopes += "[" + s + "]";
  return base::format("%s at=%s rt=%s exp=%d id=%s secret=%s method=%s te=%s res=%s as=%s sc=%s",
                      c.serverURL, c.accessToken, c.refreshToken, c.expiresAt, c.clientID,
                      c.clientSecret, c.tokenEndpointAuthMethod, c.tokenEndpoint, c.resource,
                      c.authorizationServer, scopes);
}

class CredentialsFileTest : public ConfigTest {
 protected:
  // Goes through the same path derivation as the program, starting from the unexpanded default
  // with its leading ~.
  std::string path() const { return credentialsPathForSettings(defaultSettingsPath); }
};

TEST_F(CredentialsFileTest, SavesBesideTheSettingsFileAndReadsBack) {
  EXPECT_EQ(path(), home.path() + "/.quib-agent/parley-media/mcp_credentials.json");
  ASSERT_TRUE(saveMCPCredential(path(), sample("https://mcp.example/mcp", "at-1")));
  // Differs from the first entry in the optional parts: the secret is present, the zero expiry
  // must leave out "expires_at", and the empty scope list must still be written as [].
  mcpCredential withSecret = sample("http://localhost:3010/mcp", "at-2");
  withSecret.clientSecret = "s3";
  withSecret.expiresAt = 0;
  withSecret.scopes = {};
  ASSERT_TRUE(saveMCPCredential(path(), withSecret));

  // The text is compared byte for byte, including indentation and the final newline. Keys are
  // sorted, so the localhost entry comes first although it was saved second: after "http", ':'
  // sorts before 's'.
  EXPECT_EQ(readText(path()), R"({
  "servers": {
    "http://localhost:3010/mcp": {
      "access_token": "at-2",
      "authorization_server": "https://as.example",
      "client_id": "client-1",
      "client_secret": "s3",
      "refresh_token": "rt",
      "resource": "https://mcp.example/mcp",
      "scopes": [],
      "token_endpoint": "https://as.example/token",
      "token_endpoint_auth_method": "none"
    },
    "https://mcp.example/mcp": {
      "access_token": "at-1",
      "authorization_server": "https://as.example",
      "client_id": "client-1",
      "expires_at": 1781600000,
      "refresh_token": "rt",
      "resource": "https://mcp.example/mcp",
      "scopes": [
        "read",
        "write"
      ],
      "token_endpoint": "https://as.example/token",
      "token_endpoint_auth_method": "none"
    }
  }
}
)");
  // The file holds tokens, so it and the two folders above it must be closed to group and others.
  EXPECT_EQ(modeOf(path()), 0600);
  EXPECT_EQ(modeOf(home.path() + "/.quib-agent"), 0700);
  EXPECT_EQ(modeOf(home.path() + "/.quib-agent/parley-media"), 0700);
  EXPECT_FALSE(exists(home.path() + "/.quib-agent/parley-media/settings.json"));

  auto one = loadMCPCredential(path(), "https://mcp.example/mcp");
  // Two layers are tested: the load succeeded, and it found an entry.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(describe(**one), describe(sample("https://mcp.example/mcp", "at-1")));
  // An unknown URL is a successful load with an empty optional, not an error.
  auto other = loadMCPCredential(path(), "https://mcp.example/other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(CredentialsFileTest, ReplacesAndRemovesOneEntryKeepingTheRest) {
  // Starts from a file with a foreign entry and an unknown top-level member, "later", both of
  // which have to survive the saves below.
  writeText(path(), R"({"servers":{"https://keep.example":{"access_token":"k"}},"later":1})");
  ::chmod(path().c_str(), 0644);
  // The second save uses the same key, so it must replace the first; together with the kept entry
  // that makes two, not three.
  ASSERT_TRUE(saveMCPCredential(path(), sample("https://mcp.example/mcp", "old")));
  ASSERT_TRUE(saveMCPCredential(path(), sample("https://mcp.example/mcp", "new")));
  EXPECT_EQ(modeOf(path()), 0600);  // tightened, not kept

  auto all = loadMCPCredentials(path());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].serverURL, "https://keep.example");
  EXPECT_EQ((*all)[1].accessToken, "new");
  // The space after the colon was not in the input, so this matches only if the member was carried
  // through the rewrite.
  EXPECT_NE(readText(path()).find("\"later\": 1"), std::string::npos);

  EXPECT_EQ(removeMCPCredential(path(), "https://mcp.example/mcp"), true);
  // Removing an entry that is already gone succeeds and reports false.
  EXPECT_EQ(removeMCPCredential(path(), "https://mcp.example/mcp"), false);
  all = loadMCPCredentials(path());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].accessToken, "k");

  // With no file there is nothing to remove, and the call must not create an empty one as a side
  // effect.
  EXPECT_EQ(removeMCPCredential(home.file("missing.json"), "https://keep.example"), false);
  EXPECT_FALSE(exists(home.file("missing.json")));
}

// Saving must write through the link. Renaming a new file over the link's own path would turn it
// into a regular file and leave the target empty.
TEST_F(CredentialsFileTest, ASymlinkStaysALink) {
  std::string target = home.file("elsewhere/creds.json");
  // Empty content counts as no entries, so the save has nothing to reject.
  writeText(target, "");
  ::mkdir((home.path() + "/.quib-agent").c_str(), 0700);
  ::mkdir((home.path() + "/.quib-agent/parley-media").c_str(), 0700);
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  ASSERT_TRUE(saveMCPCredential(path(), sample("https://mcp.example/mcp", "at")));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the target's type.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(readText(target).find("\"access_token\": \"at\""), std::string::npos);
  EXPECT_EQ(modeOf(target), 0600);
}

// Content that does not parse makes a load fail, but a save goes ahead after copying the old bytes
// to a ".bak" file. The copy may hold tokens as well, hence the same 0600 mode.
TEST_F(CredentialsFileTest, UnreadableContentIsBackedUpBeforeARewrite) {
  writeText(path(), "{not json");
  EXPECT_FALSE(loadMCPCredentials(path()));
  ASSERT_TRUE(saveMCPCredential(path(), sample("https://mcp.example/mcp", "at")));
  EXPECT_EQ(readText(path() + ".bak"), "{not json");
  EXPECT_EQ(modeOf(path() + ".bak"), 0600);
  auto all = loadMCPCredentials(path());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

// Uses plain TEST because the reader works on a string and needs neither a home folder nor
// environment variables.
TEST(CredentialsReader, Table) {
  struct row {
    const char* content;
    const char* want;  // entries described one per line, or the error
  } rows[] = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {R"({"servers":null})", ""},
      {R"({"servers":{"https://a":{"access_token":"x","expires_at":5,"scopes":null}}})",
       "https://a at=x rt= exp=5 id= secret= method= te= res= as= sc=\n"},
      {"[]", "credentials must be a JSON object, not an array"},
      {R"({"servers":[]})", "credentials member \"servers\" must be an object, not an array"},
      {R"({"servers":{"https://a":"tok"}})",
       "credentials entry \"https://a\" must be an object, not a string"},
      {R"({"servers":{"https://a":{"access_token":1}}})",
       "credentials entry \"https://a\" member \"access_token\" must be a string, not a number"},
      {R"({"servers":{"https://a":{"expires_at":1.5}}})",
       "credentials entry \"https://a\" member \"expires_at\" must be a whole number of seconds, "
       "not a number"},
      {R"({"servers":{"https://a":{"scopes":["a",2]}}})",
       "credentials entry \"https://a\" member \"scopes\" must be an array of strings, not an "
       "array"},
  };
  // Entries and errors end up in the same text, so one comparison serves both. A want of "" means
  // success with no entries, while each entry adds a line ending in a newline.
  for (const auto& r : rows) {
    auto got = readMCPCredentials(r.content);
    std::string text;
    if (got) {
      for (const auto& c : *got) text += describe(c) + "\n";
    } else {
      text = got.error().message();
    }
    EXPECT_EQ(text, r.want) << r.content;
  }
}

}  // namespace
}  // namespace nimbrel::config
