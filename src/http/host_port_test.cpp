/*
 * Runs splitHostPort over a table of addresses, each paired with either the expected host and port
 * or the exact error text.
 */
#include "http/host_port.h"

#include <gtest/gtest.h>

namespace nimbrel::http {
namespace {

TEST(SplitHostPort, HostPortForms) {
  // A row with a non-null error must fail, and its null host and port are never compared. An empty
  // string is different: ":4000" and "localhost:" succeed with one part empty.
  struct {
    const char* address;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:3000", "127.0.0.1", "3000", nullptr},
      {":4000", "", "4000", nullptr},
      {"[::1]:3000", "::1", "3000", nullptr},
      {"localhost:", "localhost", "", nullptr},
      {"127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:3000", nullptr, nullptr, "address [::1:3000: missing ']' in address"},
      {"[::1]:3000:1", nullptr, nullptr, "address [::1]:3000:1: too many colons in address"},
      {"[a]b:3000", nullptr, nullptr, "address [a]b:3000: missing port in address"},
      {"a[b:3000", nullptr, nullptr, "address a[b:3000: unexpected '[' in address"},
      {"a]b:3000", nullptr, nullptr, "address a]b:3000: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.address);
    if (c.error != nullptr) {
      // ASSERT rather than EXPECT, because error() is read next and needs a failed result; it also
      // ends the test, so later rows do not run.
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.address << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

}  // namespace
}  // namespace nimbrel::http
