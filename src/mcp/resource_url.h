// Server URLs as OAuth resource identifiers (RFC 8707, RFC 9728) and the https rule for
// everything the sign-in talks to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::mcp {

// One spelling per server: lower-case scheme and host, default port dropped, no fragment,
// a bare "/" path dropped. Only http and https URLs with a host and no user information.
base::Result<std::string> canonicalResourceURL(std::string_view url);

// localhost, 127.0.0.0/8 or [::1]; `host` without a port.
bool isLoopbackHost(std::string_view host);

// https, or http to a loopback host. `what` names the URL in the message.
base::Status requireSecureURL(std::string_view what, std::string_view url);

// The parts discovery builds well-known URLs from; `url` must be canonical.
struct resourceURLParts {
  std::string origin;  // scheme://host[:port]
  std::string path;    // "" or "/..." with a query kept, never a lone "/"
};
resourceURLParts splitResourceURL(std::string_view canonicalURL);

// Whether a resource identifier covers the server URL: the same URL, or one of its parent
// paths on the same origin. Both canonical.
bool resourceCovers(std::string_view resource, std::string_view serverURL);

}  // namespace nimbrel::mcp
