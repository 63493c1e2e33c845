/*
 * Drives the resource functions, and the prompt list once, through a real mcpSession over a
 * scripted transport. A lambda supplies the replies and a record keeps what was sent, so the tests
 * can check both the outcome and the traffic. Pinning the protocol version makes the session start
 * with initialize instead of probing with server/discover, which keeps message counts and ids
 * predictable.
 */
#include "mcp/resources.h"

#include <gtest/gtest.h>

#include "mcp/fake_transport.h"
#include "mcp/prompts.h"

namespace nimbrel::mcp {
namespace {

// Pastes capabilities in unescaped, so it must be the text of a JSON object. The protocolVersion
// has to equal the one pinned in sessionOptions, or the handshake fails before the call under
// test.
std::string initialized(const std::string& capabilities) {
  return R"({"jsonrpc":"2.0","id":@ID,"result":{"protocolVersion":"2025-06-18","capabilities":)" +
         capabilities + R"(,"serverInfo":{"name":"s","version":"1"}}})";
}

// Both missing-resource codes gain the same prefix and keep the server's own error in parentheses;
// -32603 comes through without the prefix.
TEST(MCPResources, ReadReportsAMissingResourceWhicheverCodeTheServerUses) {
  struct row {
    const char* name;
    std::string reply;
    std::string want;  // the result, or the error
  } rows[] = {
      {"text", R"({"jsonrpc":"2.0","id":@ID,"result":{"contents":[]}})", R"(ok)"},
      {"-32002, the code the MCP specification names",
       R"({"jsonrpc":"2.0","id":@ID,"error":{"code":-32002,"message":"Resource not found"}})",
       "resource not found: x://a (JSON-RPC error -32002: Resource not found)"},
      {"-32602, the code many servers send",
       R"({"jsonrpc":"2.0","id":@ID,"error":{"code":-32602,"message":"Unknown resource"}})",
       "resource not found: x://a (JSON-RPC error -32602: Unknown resource)"},
      // Another failure is not a missing resource.
      {"-32603", R"({"jsonrpc":"2.0","id":@ID,"error":{"code":-32603,"message":"Internal error"}})",
       "JSON-RPC error -32603: Internal error"},
      {"a result that is no object", R"({"jsonrpc":"2.0","id":@ID,"result":[]})",
       "resources/read result from fake must be an object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Declared before the session so that it is destroyed after it and outlives the transport that
    // records into it.
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int) -> std::vector<std::string> {
                             // The handshake must succeed and declare resources, or the read would
                             // stop before the row's reply is used.
                             if (method == "initialize")
                               return {initialized(R"({"resources":{}})")};
                             return {r.reply};
                           },
                           seen),
                       sessionOptions{.protocolVersion = "2025-06-18"});
    auto read = readMCPResource(session, "x://a");
    EXPECT_EQ(read ? std::string("ok") : read.error().message(), r.want);
    // The id is 2 because initialize took 1 and the initialized notification carries none. Looking
    // at the last message also shows that nothing, such as a cancellation or a retry, followed the
    // read.
    EXPECT_EQ(seen.sent.back(),
              R"({"id":2,"jsonrpc":"2.0","method":"resources/read","params":{"uri":"x://a"}})");
  }
}

// The quoted name in the wanted messages is the form serverPhrase gives a stdio server; other
// kinds read "MCP server at" and the peer.
TEST(MCPResources, AServerThatDoesNotOfferAFeatureIsNotAskedForIt) {
  struct row {
    const char* name;
    std::function<std::string(mcpSession&)> use;  // the error
    std::string want;
  } rows[] = {
      {"resources",
       [](mcpSession& s) {
         // An unexpected success becomes the word "listed", so it fails the comparison instead of
         // reading an error that is not there.
         auto listed = listMCPResources(s);
         return listed ? "listed" : listed.error().message();
       },
       R"(MCP server "fake" offers no resources (its capabilities do not name them))"},
      {"prompts",
       [](mcpSession& s) {
         auto listed = listMCPPrompts(s);
         return listed ? "listed" : listed.error().message();
       },
       R"(MCP server "fake" offers no prompts (its capabilities do not name them))"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [](const std::string&, int) -> std::vector<std::string> {
                             // The handshake succeeds but declares only tools, so the refusal
                             // comes from the capability check and not from a failed start.
                             return {initialized(R"({"tools":{}})")};
                           },
                           seen),
                       sessionOptions{.protocolVersion = "2025-06-18"});
    EXPECT_EQ(r.use(session), r.want);
    // A list request that slipped past the check would make this 3.
    EXPECT_EQ(seen.sent.size(), 2u);  // initialize and initialized, nothing else
  }
}

TEST(MCPResources, AServerWithoutTheTemplatesMethodHasNoTemplates) {
  // The two codes take the same path up to the final check, so only the code decides between an
  // empty list and an error.
  for (long code : {-32601L, -32603L}) {
    fakeTransport::record seen;
    mcpSession session(std::make_unique<fakeTransport>(
                           [&](const std::string& method, int) -> std::vector<std::string> {
                             if (method == "initialize")
                               return {initialized(R"({"resources":{}})")};
                             return {R"({"jsonrpc":"2.0","id":@ID,"error":{"code":)" +
                                     std::to_string(code) + R"(,"message":"no"}})"};
                           },
                           seen),
                       sessionOptions{.protocolVersion = "2025-06-18"});
    // For -32601 the empty array has size 0 and gives "0"; for -32603 the server's error text
    // arrives unchanged.
    auto templates = listMCPResourceTemplates(session);
    // Method not found means none; any other failure is one.
    EXPECT_EQ(templates ? std::to_string(templates->size()) : templates.error().message(),
              code == -32601 ? "0" : "JSON-RPC error -32603: no");
  }
}

}  // namespace
}  // namespace nimbrel::mcp
