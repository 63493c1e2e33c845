/*
 * Judges a failed call by the HTTP reply attached to its error, never by the error's own message.
 * Status 406 is enough by itself, while a 400 needs a JSON object body that is recognised.
 */
#include "mcp/protocol_switch.h"

#include "base/json_reader.h"
#include "mcp/modern_errors.h"

namespace nimbrel::mcp {
namespace {

// Compared whole and case-sensitively, so a lower-case variant does not count.
constexpr std::string_view kNoSessionMessages[] = {
    "Bad Request: Server not initialized",
    "Bad Request: Mcp-Session-Id header is required",
    "Bad Request: No valid session ID provided",
};

}  // namespace

bool asksForMCP(const base::Error& plainFailure) {
  const base::HTTPFailure* reply = base::findHTTPFailure(plainFailure);
  if (reply == nullptr) return false;
  if (reply->status == 406) return true;
  if (reply->status != 400) return false;
  auto body = base::parseJSON(reply->body);
  if (!body || !body->isObject()) return false;
  // Comes before the text comparison because these errors are recognised whatever their message
  // says, such as "Header mismatch".
  if (isModernError(*body)) return true;
  const base::JSONValue* error = body->find("error");
  const std::string* text =
      error != nullptr && error->isObject() ? error->findString("message") : nullptr;
  if (text == nullptr) return false;
  for (std::string_view known : kNoSessionMessages) {
    if (*text == known) return true;
  }
  return false;
}

}  // namespace nimbrel::mcp
