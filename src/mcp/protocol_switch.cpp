#include "mcp/protocol_switch.h"

#include "base/format.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace nimbrel::mcp {
namespace {

constexpr std::string_view kNoSessionMessages[] = {
    "Bad Request: Server not initialized",
    "Bad Request: Mcp-Session-Id header is required",
    "Bad Request: No valid session ID provided",
};

}  // namespace

bool asksForMCP(const base::Error& plainFailure, std::string_view url) {
  // The gateway call reports a non-2xx reply as "HTTP <status> from <url>: <body>", or as
  // "non-JSON response from <url>: <status> <body>" when the body is not JSON.
  const std::string& message = plainFailure.message();
  if (base::startsWith(message, base::format("HTTP 406 from %s: ", url)) ||
      base::startsWith(message, base::format("non-JSON response from %s: 406 ", url))) {
    return true;
  }
  std::string prefix = base::format("HTTP 400 from %s: ", url);
  if (!base::startsWith(message, prefix)) return false;
  auto body = base::parseJSON(std::string_view(message).substr(prefix.size()));
  if (!body) return false;
  const base::JSONValue* error = body->find("error");
  const std::string* text = error != nullptr ? error->findString("message") : nullptr;
  if (text == nullptr) return false;
  for (std::string_view known : kNoSessionMessages) {
    if (*text == known) return true;
  }
  return false;
}

}  // namespace nimbrel::mcp
