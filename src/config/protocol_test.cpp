/*
 * Checks how the protocol is chosen from flag and environment, and that the optional token lookup
 * leaves the settings file alone. The ConfigTest fixture supplies env and home, through which the
 * tests set variables and place files before each call.
 */
#include "config/protocol.h"

#include <gtest/gtest.h>

#include "config/bearer_token.h"
#include "config/config_fixture.h"

namespace nimbrel::config {
namespace {

using testing::ConfigTest;

class ProtocolTest : public ConfigTest {};

// Maps a flag that was not given to an empty view, since a string_view must not be built from a
// null pointer. The first argument is ignored.
std::string_view withFlag(const char*, const char* value) {
  return value != nullptr ? std::string_view(value) : std::string_view();
}

TEST_F(ProtocolTest, FlagThenVariableThenAuto) {
  struct {
    const char* flag;  // nullptr: not given
    const char* variable;
    protocolChoice want;
  } rows[] = {
      {nullptr, nullptr, protocolChoice::automatic},
      {"plain", nullptr, protocolChoice::plain},
      {" mcp\t", nullptr, protocolChoice::mcp},
      {nullptr, " plain ", protocolChoice::plain},
      {"mcp", "plain", protocolChoice::mcp},  // the flag beats the variable
      {"  ", "mcp", protocolChoice::mcp},     // a blank flag counts as absent
      {nullptr, "   ", protocolChoice::automatic},
      {"auto", "mcp", protocolChoice::automatic},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.flag ? row.flag : "(none)") + " / " +
                 (row.variable ? row.variable : "(none)"));
    if (row.variable != nullptr) {
      env.set("NIMBREL_PROTOCOL", row.variable);
    } else {
      // Needed because a variable set by an earlier row would otherwise still be in force.
      env.unset("NIMBREL_PROTOCOL");
    }
    auto got = resolveProtocol(withFlag("protocol", row.flag));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }
}

// Matching is case-sensitive and takes a single word. A bad value in the variable fails just like
// one in the flag, rather than falling back to automatic.
TEST_F(ProtocolTest, UnknownWordsFail) {
  for (const char* word : {"MCP", "Plain", "http", "mcp,plain"}) {
    auto got = resolveProtocol(withFlag("protocol", word));
    ASSERT_FALSE(got) << word;
    EXPECT_EQ(got.error().message(),
              std::string("unsupported protocol: ") + word + ". Expected plain, mcp or auto.");
  }
  env.set("NIMBREL_PROTOCOL", "sse");
  auto got = resolveProtocol("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unsupported protocol: sse. Expected plain, mcp or auto.");
}

// An MCP server must never receive the gateway PAT from the settings file.
TEST_F(ProtocolTest, OptionalTokenSkipsTheSettingsFile) {
  // The file does hold a token, so an empty result below shows that it was passed over, not that
  // there was nothing to find.
  testing::writeText(home.path() + "/.quib-agent/parley-media/settings.json",
                     R"({"oauth":{"pat_token":"pat_from_settings"}})");
  auto none = resolveOptionalBearerTokenForURL({}, "http://127.0.0.1:1/mcp");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->token, "");
  EXPECT_EQ(none->source, "");
  EXPECT_EQ(none->credentialHint, "");
  EXPECT_EQ(none->gatewayEnv, "prod");

  env.set("NIMBREL_BEARER_TOKEN", " a.b.c ");
  auto fromEnv = resolveOptionalBearerTokenForURL({}, "http://127.0.0.1:1/mcp");
  ASSERT_TRUE(fromEnv);
  // The spaces around the variable's value are trimmed before use.
  EXPECT_EQ(fromEnv->token, "a.b.c");
  EXPECT_EQ(fromEnv->source, "env");
  EXPECT_EQ(fromEnv->credentialHint, "jwt");

  // A named token file that cannot be read still fails, as in the full search.
  env.unset("NIMBREL_BEARER_TOKEN");
  // With the direct token cleared above, the named file is the token source left, and its absence
  // must be an error instead of an empty token.
  env.set("NIMBREL_BEARER_TOKEN_FILE", home.path() + "/missing");
  EXPECT_FALSE(resolveOptionalBearerTokenForURL({}, "http://127.0.0.1:1/mcp"));
}

}  // namespace
}  // namespace nimbrel::config
