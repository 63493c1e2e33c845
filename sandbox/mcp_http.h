// What the files of the MCP endpoint over HTTP share: its failure replies, the session check,
// and resumption (cut streams, GET).
#pragma once

#include <optional>
#include <string>

#include "base/json_value.h"
#include "routes.h"

namespace nimbrel::sandbox {

// A JSON-RPC error without an id, under an HTTP status.
void failMCP(httplib::Response& response, int status, int code, const std::string& message);
// The session a request names, after its checks; nullopt when `response` holds the failure.
std::optional<std::string> checkSession(Context& context, const httplib::Request& request,
                                        httplib::Response& response);

// The answer to a tools/call on an event stream that ends after --cut-stream-after events; the
// rest is kept for a GET with Last-Event-ID.
void replyCut(Context& context, httplib::Response& response, const std::string& session,
              const base::JSONValue& params, const base::JSONValue& message);
// GET: a resumed stream when it names a Last-Event-ID, the session's standalone stream when not.
void handleGet(Context& context, const httplib::Request& request, httplib::Response& response);

}  // namespace nimbrel::sandbox
