/*
 * Turns the data of an endpoint event into the URL that messages are posted to. The reference is
 * trimmed and resolved first, and the origin check runs on the result, so every form of reference
 * passes through the same comparison.
 */
#include "mcp/sse_endpoint.h"

#include "base/format.h"
#include "base/text.h"
#include "http/request_target.h"
#include "http/url.h"

namespace nimbrel::mcp {

base::Result<std::string> resolveSSEEndpoint(std::string_view streamURL, std::string_view data) {
  const std::string reference = base::trim(data);
  // Resolving nothing would post to the stream's own URL, which no server means.
  if (reference.empty()) return base::fail("the endpoint event from %s names no URL", streamURL);
  auto resolved = http::resolveURLReference(streamURL, reference);
  if (!resolved) {
    return base::fail("the endpoint event from %s names an invalid URL: %w", streamURL,
                      resolved.error());
  }
  auto stream = http::parseRequestTarget(streamURL);
  if (!stream) return base::fail("event stream URL %s: %w", streamURL, stream.error());
  auto endpoint = http::parseRequestTarget(*resolved);
  if (!endpoint) {
    return base::fail("the endpoint event from %s names an invalid URL %q: %w", streamURL,
                      *resolved, endpoint.error());
  }
  if (!http::sameOrigin(*stream, *endpoint)) {
    return base::fail(
        "the endpoint event from %s names %q, on another origin; messages go only to the "
        "stream's own scheme, host and port",
        streamURL, *resolved);
  }
  // The resolved text is returned, not one rebuilt from the parsed target, so an explicit ":443"
  // stays.
  return std::move(*resolved);
}

}  // namespace nimbrel::mcp
