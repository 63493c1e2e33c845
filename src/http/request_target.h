// What the HTTP client needs to know about a request URL before sending anything: the scheme
// it may use, the host and port that decide proxies and where Authorization may go.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::http {

struct requestTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // the scheme's default port when the URL names none
};

// The text before the first ':' when it is a well-formed scheme name, else "" (so a URL
// without a scheme is never taken for http).
std::string_view urlScheme(std::string_view url);

// Fails with the bare cause (the caller adds the method and URL).
base::Result<requestTarget> parseRequestTarget(std::string_view url);

// Authorization follows a redirect only to the same host and port, or to a subdomain.
bool mayForwardAuthorization(const requestTarget& from, const requestTarget& to);

bool sameOrigin(const requestTarget& a, const requestTarget& b);

bool isIPLiteral(std::string_view host);

}  // namespace nimbrel::http
