/*
 * Fetches resource lists and single resources from an MCP server. Functions that take a session
 * first pass requireFeature, which opens the session if needed and stops before the request when
 * the server declares no resources. Lists then gather their pages, while a read sends one request
 * and checks the shape of its result.
 */
#include "mcp/resources.h"

#include "base/format.h"
#include "mcp/paging.h"

namespace nimbrel::mcp {
namespace {

constexpr long kResourceNotFound = -32002;
// JSON-RPC's general code for invalid parameters; a read sends only uri, so there it is taken to
// mean that the URI is unknown.
constexpr long kInvalidParams = -32602;
constexpr long kMethodNotFound = -32601;

}  // namespace

base::Result<base::JSONArray> listMCPResources(mcpSession& session) {
  if (auto offered = requireFeature(session, "resources"); !offered) {
    return std::unexpected(offered.error());
  }
  return collectPages(session, "resources/list", "resources");
}

base::Result<base::JSONArray> listMCPResourceTemplates(mcpSession& session) {
  if (auto offered = requireFeature(session, "resources"); !offered) {
    return std::unexpected(offered.error());
  }
  auto templates = collectPages(session, "resources/templates/list", "resourceTemplates");
  // A server that never registered a template may not know the method: it has none.
  if (!templates && base::hasPeerCode(templates.error(), kMethodNotFound)) return base::JSONArray{};
  return templates;
}

base::Result<jsonrpc::JSONRPCResult> readMCPResource(mcpSession& session, std::string_view uri) {
  if (auto offered = requireFeature(session, "resources"); !offered) {
    return std::unexpected(offered.error());
  }
  // A named local, because request takes a pointer and may send the same parameters again after
  // reopening a lost session.
  const base::JSONValue params = base::JSONObject{{"uri", uri}};
  auto result = session.request("resources/read", &params);
  if (!result) {
    const base::Error& error = result.error();
    if (base::hasPeerCode(error, kResourceNotFound) || base::hasPeerCode(error, kInvalidParams)) {
      return base::fail("resource not found: %s (%w)", uri, error);
    }
    return std::unexpected(error);
  }
  // The pointer test must come first: a successful result can still hold null, which isObject
  // would dereference.
  if (!*result || !(*result)->isObject()) {
    return base::fail("resources/read result from %s must be an object", session.peer());
  }
  return result;
}

resourceEntry describeResource(const base::JSONValue& item, std::string_view uriMember) {
  return resourceEntry{.uri = base::stringMember(item, uriMember),
                       .name = base::stringMember(item, "name"),
                       .title = base::stringMember(item, "title"),
                       .description = base::stringMember(item, "description"),
                       .mimeType = base::stringMember(item, "mimeType")};
}

}  // namespace nimbrel::mcp
