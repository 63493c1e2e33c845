/*
 * Checks URL canonicalisation, the https-or-loopback rule and parent-path coverage, each against
 * its own table of literal cases. The tests share no state, and their expectations are non-fatal
 * and print the URLs of the row, so one run reports every failing case.
 */
#include "mcp/resource_url.h"

#include <gtest/gtest.h>

namespace nimbrel::mcp {
namespace {

// A port goes only when it is the default of its own scheme: 443 disappears from the https row and
// 80 from the http row, while 8443 stays. The query survives where the fragment does not, so
// tenant=a remains part of the identifier.
TEST(ResourceURL, Canonical) {
  struct row {
    const char* url;
    const char* want;  // the canonical URL or the error
  } rows[] = {
      {"https://mcp.example.com/mcp", "https://mcp.example.com/mcp"},
      {"HTTPS://MCP.Example.COM/Mcp", "https://mcp.example.com/Mcp"},  // paths keep their case
      {"https://mcp.example.com/", "https://mcp.example.com"},
      {"https://mcp.example.com", "https://mcp.example.com"},
      {"https://mcp.example.com/mcp/", "https://mcp.example.com/mcp/"},  // may be meaningful
      {"https://mcp.example.com:443/mcp#frag", "https://mcp.example.com/mcp"},
      {"http://localhost:80/mcp?tenant=a", "http://localhost/mcp?tenant=a"},
      {"https://mcp.example.com:8443", "https://mcp.example.com:8443"},
      {"http://[::1]:3010/mcp", "http://[::1]:3010/mcp"},
      {"ftp://mcp.example.com/", "server URL \"ftp://mcp.example.com/\" must use https or http"},
      {"mcp.example.com/mcp", "server URL \"mcp.example.com/mcp\" must use https or http"},
      {"https:///mcp", "server URL \"https:///mcp\" has no host"},
      {"https://user:pw@mcp.example.com/",
       "server URL \"https://user:pw@mcp.example.com/\" must not carry user information"},
  };
  for (const auto& r : rows) {
    auto got = canonicalResourceURL(r.url);
    // One string holds either outcome, so a refused URL is compared with its full message and
    // rewording an error breaks its row.
    EXPECT_EQ(got ? *got : got.error().message(), r.want) << r.url;
  }
}

TEST(ResourceURL, SecureOrLoopback) {
  struct row {
    const char* url;
    bool ok;
  } rows[] = {
      {"https://as.example/token", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://127.1.2.3/token", true},
      {"http://LOCALHOST:1/token", true},
      {"http://[::1]:9/token", true},
      {"http://as.example/token", false},
      {"http://127.0.0.1.evil.example/token", false},  // looks loopback, is not
      {"http://localhost.evil.example/token", false},
      {"http://127.0.0.256/token", false},
      {"/token", false},  // a relative endpoint has no origin to trust
  };
  // Compares the verdict alone; the wording of a refusal is not pinned here.
  for (const auto& r : rows)
    EXPECT_EQ(requireSecureURL("endpoint", r.url).has_value(), r.ok) << r.url;
}

// Coverage runs from parent to child and stops at path segments: /a is a textual prefix of
// /ab/mcp, yet the next character is b and not a slash.
TEST(ResourceURL, Covers) {
  struct row {
    const char* resource;
    const char* server;
    bool want;
  } rows[] = {
      {"https://h/mcp", "https://h/mcp", true},    {"https://h", "https://h/mcp", true},
      {"https://h/a", "https://h/a/mcp", true},    {"https://h/a/", "https://h/a/mcp", true},
      {"https://h/a", "https://h/ab/mcp", false},  // a prefix, not a parent path
      {"https://h/mcp/x", "https://h/mcp", false}, {"https://h:8443", "https://h/mcp", false},
      {"http://h", "https://h/mcp", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(resourceCovers(r.resource, r.server), r.want) << r.resource << " " << r.server;
  }
}

}  // namespace
}  // namespace nimbrel::mcp
