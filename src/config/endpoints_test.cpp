/*
 * Checks how flags, environment variables and defaults rank against each other for every resolver,
 * and how ~ paths expand. Most tests are tables: a row names its flag values and variables, the
 * loop sets the variables through its own ScopedEnv, calls the resolver and compares. SCOPED_TRACE
 * adds the row's name to a failure, since the rows share the same assertion lines. URLs and OAuth
 * addresses are built from the configured constants, so the rows hold whatever values those are
 * given.
 */
#include "config/endpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_fixture.h"

namespace nimbrel::config {
namespace {

using testing::ConfigTest;
using Vars = std::map<std::string, std::string>;

// Copied into a std::string so that rows can join it to URL pieces with +.
const std::string kMarker(devDomainMarker);
const std::string kNBSP = "\xC2\xA0";  // Unicode white space that is not ASCII

// Changes ASCII letters and leaves digits and punctuation alone. It feeds the row on case
// sensitivity, which needs a marker with at least one lower-case letter to differ from the
// original.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

class EndpointsTest : public ConfigTest {
 protected:
  void setVars(const Vars& vars) {
    for (const auto& [name, value] : vars) env.set(name, value);
  }
};

using flagValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// The last value of a flag, as the command line hands it over; "" when absent.
std::string flag(const flagValues& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? "" : it->second.back();
}

// Follows the chain from the default endpoint to the environment to the OAuth address. It holds
// only while none of the override variables is set.
TEST_F(EndpointsTest, DefaultsWithNothingConfigured) {
  std::string url = resolveJSONRPCURL("");
  EXPECT_EQ(url, defaultJSONRPCURL);
  // Without this, a default URL containing the marker would send an unconfigured program to dev.
  EXPECT_EQ(url.find(kMarker), std::string::npos) << "the default endpoint must resolve to prod";
  EXPECT_EQ(resolveGatewayEnvironment("", url).value(), "prod");
  EXPECT_EQ(resolveOAuthBaseURL("prod"), prodOAuthBaseURL);
  // Spelled out rather than taken from the constant, so that changing the default by accident
  // shows up here.
  EXPECT_EQ(resolveOAuthClientID(""), "tarnwick");
  EXPECT_EQ(resolveAuthSettingsPath(""), "~/.quib-agent/parley-media/settings.json");
  EXPECT_EQ(expandUserPath(resolveSettingsPath()),
            home.path() + "/.quib-agent/parley-media/settings.json");
}

TEST_F(EndpointsTest, JSONRPCURL) {
  // The flag vector lists every value given on the command line, in order. Only the last one
  // counts, so a blank last value falls to the variable or the default even when an earlier value
  // was usable.
  struct Case {
    const char* name;
    std::vector<std::string> flag;
    Vars vars;
    std::string want;
  } cases[] = {
      {"flag beats env",
       {"https://flag.example/rpc"},
       {{"NIMBREL_JSONRPC_URL", "https://env"}},
       "https://flag.example/rpc"},
      {"last flag value counts", {"https://a", "https://b"}, {}, "https://b"},
      {"flag trimmed", {" \thttps://a\n"}, {}, "https://a"},
      {"blank flag falls to env",
       {"  "},
       {{"NIMBREL_JSONRPC_URL", " https://env "}},
       "https://env"},
      {"unicode-blank flag falls to env",
       {kNBSP},
       {{"NIMBREL_JSONRPC_URL", "https://env"}},
       "https://env"},
      {"blank flag and env fall to default",
       {""},
       {{"NIMBREL_JSONRPC_URL", " "}},
       std::string(defaultJSONRPCURL)},
      {"earlier non-blank flag value is not used",
       {"https://a", " "},
       {},
       std::string(defaultJSONRPCURL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv scoped;
    for (const auto& [k, v] : c.vars) scoped.set(k, v);
    // Passes through flag() first, so a row covers both steps: picking the last value, then
    // trimming and falling back.
    EXPECT_EQ(resolveJSONRPCURL(flag({{"jsonrpc-url", c.flag}}, "jsonrpc-url")), c.want);
  }
}

TEST_F(EndpointsTest, GatewayEnvironment) {
  // The url is what the caller already resolved. Rows cover three levels: the explicit value, then
  // NIMBREL_GATEWAY_ENV, then the marker in the URL. A bad value at either of the first two levels
  // fails even if the URL alone would have given an answer.
  struct Case {
    const char* name;
    std::string explicitEnv;
    Vars vars;
    std::string url;
    std::string want;  // or the error message
    // Says how to read want, since an error message and a result are both plain strings.
    bool fails = false;
  } cases[] = {
      {"explicit prod trimmed", " prod ", {}, "", "prod"},
      {"explicit dev", "dev", {}, "", "dev"},
      {"upper case rejected",
       "DEV",
       {},
       "",
       "unsupported gateway environment: DEV. Expected dev or prod.",
       true},
      {"capitalised rejected",
       "Prod",
       {},
       "",
       "unsupported gateway environment: Prod. Expected dev or prod.",
       true},
      {"rejected value is shown trimmed",
       " staging ",
       {},
       "",
       "unsupported gateway environment: staging. Expected dev or prod.",
       true},
      {"env variable used when explicit is blank",
       "  ",
       {{"NIMBREL_GATEWAY_ENV", " dev "}},
       "",
       "dev"},
      {"bad env variable fails whatever the endpoint",
       "",
       {{"NIMBREL_GATEWAY_ENV", "staging"}},
       "https://gw" + kMarker + "/rpc",
       "unsupported gateway environment: staging. Expected dev or prod.",
       true},
      {"explicit beats env variable", "prod", {{"NIMBREL_GATEWAY_ENV", "staging"}}, "", "prod"},
      {"explicit beats dev endpoint", "prod", {}, "https://gw" + kMarker + "/rpc", "prod"},
      {"marker in host", "", {}, "https://gw" + kMarker + "/rpc", "dev"},
      {"marker in path", "", {}, "https://gw.example/x/" + kMarker, "dev"},
      {"marker in query", "", {}, "https://gw.example/rpc?h=a" + kMarker, "dev"},
      {"marker test is case-sensitive", "", {}, "https://gw" + upper(kMarker) + "/rpc", "prod"},
      {"url without marker", "", {}, "https://gw.example/rpc", "prod"},
      {"blank url falls to env endpoint",
       "",
       {{"NIMBREL_JSONRPC_URL", "https://gw" + kMarker}},
       " ",
       "dev"},
      {"given url beats env endpoint",
       "",
       {{"NIMBREL_JSONRPC_URL", "https://gw" + kMarker}},
       "https://gw.example",
       "prod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop so that a row does not see the variables of the one before. A leftover
    // NIMBREL_GATEWAY_ENV=staging, for example, would make the marker rows fail with an error.
    testing::ScopedEnv scoped;
    for (const auto& [k, v] : c.vars) scoped.set(k, v);
    auto got = resolveGatewayEnvironment(c.explicitEnv, c.url);
    if (c.fails) {
      // ASSERT rather than EXPECT, because reading error() from a successful result is not valid.
      // It ends the whole test, so later rows do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(EndpointsTest, OAuthBaseURL) {
  const std::string prod(prodOAuthBaseURL), dev(devOAuthBaseURL);
  // Ranks the two override variables above gatewayEnv, and gatewayEnv "dev" above
  // QUIB_RUNTIME_ENV. The runtime is matched exactly after trimming, so " prod " selects prod but
  // "Prod" selects dev. In the last row "///" is not blank, so it is chosen and then stripped to
  // an empty address, with no return to the default.
  struct Case {
    const char* name;
    std::string gatewayEnv;
    Vars vars;
    std::string want;
  } cases[] = {
      {"prod", "prod", {}, prod},
      {"dev", "dev", {}, dev},
      {"runtime prod trimmed", "prod", {{"QUIB_RUNTIME_ENV", " prod "}}, prod},
      {"runtime test picks dev portal", "prod", {{"QUIB_RUNTIME_ENV", "test"}}, dev},
      {"runtime Prod is not prod", "prod", {{"QUIB_RUNTIME_ENV", "Prod"}}, dev},
      {"dev ignores runtime prod", "dev", {{"QUIB_RUNTIME_ENV", "prod"}}, dev},
      {"override stripped of trailing slashes",
       "prod",
       {{"NIMBREL_OAUTH_BASE_URL", " https://o.example/// "}},
       "https://o.example"},
      {"first override beats second",
       "dev",
       {{"NIMBREL_OAUTH_BASE_URL", "https://a.example"}, {"QUIB_OAUTH_BASE_URL", "https://b"}},
       "https://a.example"},
      {"blank first override falls to second",
       "prod",
       {{"NIMBREL_OAUTH_BASE_URL", " "}, {"QUIB_OAUTH_BASE_URL", "https://b.example/"}},
       "https://b.example"},
      {"override beats runtime",
       "prod",
       {{"QUIB_OAUTH_BASE_URL", "https://b.example"}, {"QUIB_RUNTIME_ENV", "test"}},
       "https://b.example"},
      {"slashes only become empty", "prod", {{"NIMBREL_OAUTH_BASE_URL", "///"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv scoped;
    for (const auto& [k, v] : c.vars) scoped.set(k, v);
    EXPECT_EQ(resolveOAuthBaseURL(c.gatewayEnv), c.want);
  }
}

TEST_F(EndpointsTest, ClientIDAndSettingsPaths) {
  // Each row expects two paths because the two resolvers differ on the file flag. In "flags win"
  // the auth path is "/f.json" while the plain settings path stays "/env.json", as
  // resolveSettingsPath takes no flag.
  struct Case {
    const char* name;
    flagValues flags;
    Vars vars;
    std::string clientID, settingsPath, authSettingsPath;
  } cases[] = {
      {"defaults",
       {},
       {},
       "tarnwick",
       std::string(defaultSettingsPath),
       std::string(defaultSettingsPath)},
      {"flags win",
       {{"client-id", {" cid "}}, {"file", {" /f.json "}}},
       {{"NIMBREL_OAUTH_CLIENT_ID", "envid"}, {"NIMBREL_SETTINGS_PATH", "/env.json"}},
       "cid",
       "/env.json",
       "/f.json"},
      {"blank flags fall to env",
       {{"client-id", {" "}}, {"file", {""}}},
       {{"NIMBREL_OAUTH_CLIENT_ID", " envid "}, {"NIMBREL_SETTINGS_PATH", " ~/env.json "}},
       "envid",
       "~/env.json",
       "~/env.json"},
      {"settings variable beats compatibility variable",
       {},
       {{"NIMBREL_SETTINGS_PATH", "/a.json"}, {"NIMBREL_PARLEY_CLI_SETTINGS_PATH", "/b.json"}},
       "tarnwick",
       "/a.json",
       "/a.json"},
      {"compatibility variable",
       {{"file", {"  "}}},
       {{"NIMBREL_SETTINGS_PATH", " "}, {"NIMBREL_PARLEY_CLI_SETTINGS_PATH", "/b.json"}},
       "tarnwick",
       "/b.json",
       "/b.json"},
      {"file flag beats compatibility variable",
       {{"file", {"/f.json"}}},
       {{"NIMBREL_PARLEY_CLI_SETTINGS_PATH", "/b.json"}},
       "tarnwick",
       "/b.json",
       "/f.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv scoped;
    for (const auto& [k, v] : c.vars) scoped.set(k, v);
    EXPECT_EQ(resolveOAuthClientID(flag(c.flags, "client-id")), c.clientID);
    EXPECT_EQ(resolveSettingsPath(), c.settingsPath);
    // The file flag reaches only this resolver. When it is blank, both paths have to agree.
    EXPECT_EQ(resolveAuthSettingsPath(flag(c.flags, "file")), c.authSettingsPath);
  }
}

TEST_F(EndpointsTest, ExpandUserPath) {
  // Rows cover HOME with and without a trailing slash, unset and blank; in the last two cases the
  // path comes back unexpanded. For "~//x/./y/" the text after "~/" is "/x/./y/", which joins to
  // "/home/t//x/./y/" and is cleaned to "/home/t/x/y".
  struct Case {
    std::optional<std::string> home;  // nullopt: HOME unset
    std::string path;
    std::string want;
  } cases[] = {
      {"/home/t", "~", "/home/t"},
      {"/home/t/", "~", "/home/t/"},  // a lone ~ gives HOME exactly as set
      {"/home/t/", "~/", "/home/t"},
      {"/home/t", "~/a/../b", "/home/t/b"},
      {"/home/t", "~//x/./y/", "/home/t/x/y"},
      {"/home/t", "  ~/x \n", "/home/t/x"},
      {"/home/t", "~other/x", "~other/x"},
      {"/home/t", "/etc/x", "/etc/x"},
      {"/home/t", "a/~/b", "a/~/b"},
      {"/home/t", " rel/../x ", "rel/../x"},  // only ~ paths are cleaned
      {std::nullopt, "~/x", "~/x"},
      {std::nullopt, "~", "~"},
      {"", "~/x", "~/x"},
      {"  ", "~", "~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HOME=" + c.home.value_or("<unset>") + " path=" + c.path);
    testing::ScopedEnv scoped;
    // Takes the optional itself, so a row can tell an unset HOME from one set to "".
    scoped.put("HOME", c.home);
    EXPECT_EQ(expandUserPath(c.path), c.want);
  }
}

TEST_F(EndpointsTest, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({"", " b ", "c"}), "b");
  // Tabs, newlines and the non-ASCII space all count as blank, so no candidate is left.
  EXPECT_EQ(firstNonEmpty({" ", "\t\n", kNBSP}), "");
  EXPECT_EQ(firstNonEmpty({}), "");

  // Non-empty as bytes but blank once trimmed, so the search has to move on to the second
  // variable.
  env.set("NIMBREL_PAT_TOKEN", kNBSP + " ");
  env.set("NIMBREL_PARLEY_CLI_PAT_TOKEN", " v ");
  EXPECT_EQ(firstNonEmptyEnv({"NIMBREL_PAT_TOKEN", "NIMBREL_PARLEY_CLI_PAT_TOKEN"}), "v");
  // The second name is not set here, so the list runs out and the result is "".
  EXPECT_EQ(firstNonEmptyEnv({"NIMBREL_PAT_TOKEN", "NIMBREL_BEARER_TOKEN"}), "");
}

}  // namespace
}  // namespace nimbrel::config
