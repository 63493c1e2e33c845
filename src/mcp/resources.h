// resources/list, resources/templates/list (every page) and resources/read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "jsonrpc/jsonrpc_call.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

// One entry of either list, as help screens show it (templates fill uri with the template).
struct resourceEntry {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mimeType;
};

// The lists as the server sent them, items shared with the replies.
base::Result<base::JSONArray> listMCPResources(mcpSession& session);
// A server that answers "method not found" has no templates.
base::Result<base::JSONArray> listMCPResourceTemplates(mcpSession& session);
// The result of resources/read. A missing resource fails with "resource not found: URI",
// whichever of the two codes servers use for it (-32002, -32602) came back.
base::Result<jsonrpc::JSONRPCResult> readMCPResource(mcpSession& session, std::string_view uri);

// Lenient: members of the wrong kind read as absent. `uriMember` is "uri" or "uriTemplate".
resourceEntry describeResource(const base::JSONValue& item, std::string_view uriMember = "uri");

}  // namespace nimbrel::mcp
