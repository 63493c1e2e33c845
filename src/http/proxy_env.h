// Proxy choice from HTTPS_PROXY, HTTP_PROXY and NO_PROXY (or their lower-case forms). libcurl
// reads these itself, but ignores upper-case HTTP_PROXY and matches NO_PROXY differently, so
// the choice is made here and handed to libcurl explicitly.
#pragma once

#include <functional>
#include <string>

#include "http/request_target.h"

namespace nimbrel::http {

// Returns the variable's value, or nullptr when unset.
using environmentLookup = std::function<const char*(const char*)>;

// The proxy URL for a request, or "" to connect directly. Loopback targets never use one.
std::string proxyForTarget(const requestTarget& target, const environmentLookup& env);

}  // namespace nimbrel::http
