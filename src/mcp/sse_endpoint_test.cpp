/*
 * Checks resolveSSEEndpoint through tables of references, each with the exact URL or error text
 * expected. One helper folds both outcomes into a string, so accepted and refused input are
 * compared the same way.
 */
#include "mcp/sse_endpoint.h"

#include <gtest/gtest.h>

namespace nimbrel::mcp {
namespace {

// The "error: " prefix keeps a failure from passing for a URL when a row expects success, and the
// other way round.
std::string resolved(std::string_view streamURL, std::string_view data) {
  auto endpoint = resolveSSEEndpoint(streamURL, data);
  return endpoint ? *endpoint : "error: " + endpoint.error().message();
}

TEST(SSEEndpoint, ResolvedAgainstTheStreamURL) {
  // The stream has a query of its own so that the rows show it is not carried over:
  // "/messages?sessionId=abc" comes out without "key=1".
  const std::string stream = "http://127.0.0.1:8080/mcp/sse?key=1";
  struct {
    const char* data;
    const char* want;
  } rows[] = {
      // The reference SDK's form.
      {"/messages?sessionId=abc", "http://127.0.0.1:8080/messages?sessionId=abc"},
      // Relative: beside the stream, not below it.
      {"messages?sessionId=abc", "http://127.0.0.1:8080/mcp/messages?sessionId=abc"},
      {"../messages", "http://127.0.0.1:8080/messages"},
      {"/a/./b/../c", "http://127.0.0.1:8080/a/c"},
      // A query alone keeps the stream's path and replaces its query.
      {"?sessionId=abc", "http://127.0.0.1:8080/mcp/sse?sessionId=abc"},
      {"http://127.0.0.1:8080/m?s=1", "http://127.0.0.1:8080/m?s=1"},
      // Event data keeps the spaces after "data:"'s one; a line end must not reach the URL.
      {"  /messages\n", "http://127.0.0.1:8080/messages"},
      {"/m#frag", "http://127.0.0.1:8080/m"},
  };
  for (const auto& row : rows) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(row.data);
    EXPECT_EQ(resolved(stream, row.data), row.want);
  }
}

// RFC 3986 section 5.4.1 and some of 5.4.2 (fragments dropped: they never reach a server).
TEST(SSEEndpoint, ReferenceResolutionExamples) {
  // The last segment, "d;p", is what a relative path replaces: "g" gives "/b/c/g". Only "/b/c/"
  // lies above it, so the third ".." of "../../../g" has nothing left to remove and the result
  // stays at "/g". A fragment alone, "#s", keeps both path and query.
  const std::string base = "http://a/b/c/d;p?q";
  struct {
    const char* ref;
    const char* want;
  } rows[] = {
      {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"}, {"g;x?y#s", "http://a/b/c/g;x?y"},
      {".", "http://a/b/c/"},       {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},        {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},     {"../..", "http://a/"},
      {"../../g", "http://a/g"},    {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},       {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},    {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},   {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"http://a/x/../y", "http://a/y"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ref);
    EXPECT_EQ(resolved(base, row.ref), row.want);
  }
}

// The full messages are compared because they show which step refused the input. A bad escape
// fails while resolving, so only the parse error is quoted; the ftp URL resolves and fails as a
// request target, so the resolved URL is quoted before the cause.
TEST(SSEEndpoint, Refused) {
  const std::string stream = "http://127.0.0.1:8080/sse";
  const std::string another = "error: the endpoint event from " + stream + " names ";
  // Repeats the wording in resolveSSEEndpoint; a change there must be made here too.
  const std::string tail =
      ", on another origin; messages go only to the stream's own scheme, host and port";
  struct {
    const char* name;
    const char* data;
    // A std::string, unlike the other tables' pointers, because these texts are joined at run time
    // and the row must own the result.
    std::string want;
  } rows[] = {
      {"another host", "http://evil.example:8080/m",
       another + "\"http://evil.example:8080/m\"" + tail},
      {"another port", "http://127.0.0.1:9090/m", another + "\"http://127.0.0.1:9090/m\"" + tail},
      {"another scheme", "https://127.0.0.1:8080/m",
       another + "\"https://127.0.0.1:8080/m\"" + tail},
      {"a network-path reference takes the host", "//evil.example/m",
       another + "\"http://evil.example/m\"" + tail},
      {"not HTTP", "ftp://127.0.0.1:8080/m",
       another + "an invalid URL \"ftp://127.0.0.1:8080/m\": unsupported protocol scheme \"ftp\""},
      {"bad escape", "/m%zz",
       another + "an invalid URL: parse \"/m%zz\": invalid URL escape \"%zz\""},
      {"control character", "/m\x01",
       another + "an invalid URL: parse \"/m\\x01\": invalid control character in URL"},
      {"nothing", " ", "error: the endpoint event from " + stream + " names no URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolved(stream, row.data), row.want);
  }
}

// Port 443 is implied by https and host names ignore case, so both URLs share an origin. The
// result keeps the spelling the event used.
TEST(SSEEndpoint, DefaultPortIsTheSameOrigin) {
  EXPECT_EQ(resolved("https://mcp.example/sse", "https://MCP.example:443/m"),
            "https://MCP.example:443/m");
}

}  // namespace
}  // namespace nimbrel::mcp
