/*
 * Feeds argument lists to parseOptions and checks the values it stores or the fact that it refuses
 * the list. The accepting tests go from plain server flags to flags that only work in combination,
 * and the rejecting test holds the matching lists with a needed flag left out or a value out of
 * bounds. A new dependency between flags therefore belongs in both places. Each successful parse
 * is asserted before its fields are read, because a failed result has no value to look at.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace nimbrel::sandbox {
namespace {

TEST(Options, ReadsEveryFlag) {
  // Covers both spellings, "--name value" and "--name=value", in one list. The repeated --token
  // must add to the list in order instead of replacing the first value, and the brackets around
  // the IPv6 host must be gone from the stored host.
  auto o = parseOptions({"--listen", "[::1]:8080", "--token", "a", "--token=b", "--tools", "t.json",
                         "--tls-cert", "c.pem", "--tls-key", "k.pem", "--auto-approve",
                         "--delay-ms=250"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 8080);
  EXPECT_EQ(o->tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->toolsFile, "t.json");
  EXPECT_TRUE(o->autoApprove);
  EXPECT_EQ(o->delayMs, 250);
  EXPECT_FALSE(o->mcp.enabled);
}

TEST(Options, ReadsMCPFlags) {
  // The version date lies far ahead on purpose: the text is stored as given and not held against a
  // list of known versions.
  auto o = parseOptions({"--mcp", "--sse", "--page-size=2", "--repeat-cursor", "--no-accept-check",
                         "--protocol-version", "2099-01-01", "--missing-session-message", "x"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->mcp.enabled);
  EXPECT_TRUE(o->mcp.sse);
  EXPECT_EQ(o->mcp.pageSize, 2);
  EXPECT_TRUE(o->mcp.repeatCursor);
  // The --no- switches are stored as the positive setting turned off, so the flag gives false
  // here.
  EXPECT_FALSE(o->mcp.checkAccept);
  EXPECT_EQ(o->mcp.protocolVersion, "2099-01-01");
  EXPECT_EQ(o->mcp.missingSessionMessage, "x");
  EXPECT_FALSE(o->mcp.oauth);

  EXPECT_FALSE(o->mcp.issueClientSecrets);

  o = parseOptions({"--mcp", "--oauth", "--token-lifetime", "2", "--issue-client-secrets"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->mcp.oauth);
  EXPECT_EQ(o->mcp.tokenLifetimeSeconds, 2);
  EXPECT_TRUE(o->mcp.issueClientSecrets);
  // Neither registration nor discovery was named in this list, so these two lines pin their
  // defaults under --oauth. The next parse changes both.
  EXPECT_TRUE(o->mcp.registration);
  EXPECT_EQ(o->mcp.discovery, Discovery::ProtectedResource);

  o = parseOptions({"--mcp", "--oauth", "--step-up-scope", "admin", "--static-client", "app:s:1",
                    "--static-client=public:", "--no-registration", "--auth-methods",
                    "none,client_secret_basic", "--iss-parameter", "wrong", "--discovery",
                    "2025-03-26-defaults", "--client-metadata-documents"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->mcp.stepUpScope, "admin");
  // Stops the test on a wrong count, since the indexing below would otherwise run past the end.
  ASSERT_EQ(o->mcp.staticClients.size(), 2u);
  EXPECT_EQ(o->mcp.staticClients[0].id, "app");
  EXPECT_EQ(o->mcp.staticClients[0].secret, "s:1");  // split at the first colon
  // "public:" has its colon, so an empty secret is accepted; the bare "app" among the rejected
  // lists has none.
  EXPECT_EQ(o->mcp.staticClients[1].secret, "");
  EXPECT_FALSE(o->mcp.registration);
  EXPECT_EQ(o->mcp.authMethods, (std::vector<std::string>{"none", "client_secret_basic"}));
  EXPECT_EQ(o->mcp.issParameter, IssParameter::Wrong);
  EXPECT_EQ(o->mcp.discovery, Discovery::Defaults20250326);
  EXPECT_TRUE(o->mcp.clientMetadataDocuments);

  o = parseOptions({"--mcp", "--sse", "--cut-stream-after", "3", "--retry-ms=250", "--cut-resumed",
                    "--no-get", "--log-file", "mcp.log"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->mcp.cutStreamAfter, 3);
  EXPECT_EQ(o->mcp.retryMs, 250);
  EXPECT_TRUE(o->mcp.cutResumed);
  EXPECT_TRUE(o->mcp.refuseGet);
  EXPECT_EQ(o->logFile, "mcp.log");

  // Without --retry-ms the cut stream sends no retry field, which is not a retry of 0.
  o = parseOptions({"--mcp", "--sse", "--cut-stream-after", "1"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->mcp.retryMs, -1);
  o = parseOptions({"--mcp", "--sse", "--cut-stream-after", "1", "--retry-ms", "0"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->mcp.retryMs, 0);

  // Lists on stdio are paged as well.
  o = parseOptions({"--stdio", "--page-size", "2", "--repeat-cursor"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->stdio);
  EXPECT_EQ(o->mcp.pageSize, 2);
  EXPECT_TRUE(o->mcp.repeatCursor);
}

TEST(Options, RejectsBadInput) {
  // Where a rule depends on other flags, those flags are present, so that the intended mistake is
  // what gets refused. For example, --cut-stream-after 0 comes with --mcp and --sse, and as 1 is
  // accepted in the same company above, the value itself must be the reason.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "127.0.0.1"},        // no port
      {"--listen", ":80"},              // no host
      {"--listen", "127.0.0.1:70000"},  // port out of range
      {"--listen", "[::1]80"},
      {"--token"},  // value missing
      {"--token", ""},
      {"--delay-ms", "-1"},
      {"--tls-cert", "c.pem"},  // key missing
      {"--bogus"},
      {"--sse"},             // MCP switches need --mcp
      {"--page-size", "2"},  // pages need --mcp or --stdio
      {"--stdio", "--repeat-cursor"},
      {"--stdio", "--sse"},          // event streams are HTTP's
      {"--mcp", "--repeat-cursor"},  // nothing to repeat without pages
      {"--mcp=yes"},
      {"--oauth"},                         // needs --mcp
      {"--mcp", "--token-lifetime", "5"},  // needs --oauth
      {"--mcp", "--issue-client-secrets"},
      {"--mcp", "--step-up-scope", "admin"},  // the authorization switches need --oauth
      {"--mcp", "--static-client", "app:"},
      {"--mcp", "--no-registration"},
      {"--mcp", "--auth-methods", "none"},
      {"--mcp", "--iss-parameter", "right"},
      {"--mcp", "--discovery", "2025-03-26-root"},
      {"--mcp", "--client-metadata-documents"},
      {"--mcp", "--oauth", "--step-up-scope", "a b"},  // one scope, quotable
      {"--mcp", "--oauth", "--static-client", "app"},  // no colon
      {"--mcp", "--oauth", "--static-client", ":secret"},
      {"--mcp", "--oauth", "--auth-methods", "none,"},
      {"--mcp", "--oauth", "--auth-methods", "private_key_jwt"},
      {"--mcp", "--oauth", "--iss-parameter", "yes"},
      {"--mcp", "--oauth", "--discovery", "2025-06-18"},
      {"--mcp", "--cut-stream-after", "2"},  // a cut needs an event stream
      {"--mcp", "--sse", "--cut-stream-after", "0"},
      {"--mcp", "--sse", "--retry-ms", "100"},  // nothing to retry without a cut
      {"--mcp", "--sse", "--cut-resumed"},
      {"--no-get"},  // needs --mcp
      {"--stdio", "--log-file", ""},
  };
  // EXPECT lets the loop go on after a list that was wrongly accepted. Reading args[0] relies on
  // no list being empty.
  for (const auto& args : cases) EXPECT_FALSE(parseOptions(args)) << args[0];
}

}  // namespace
}  // namespace nimbrel::sandbox
