/*
 * Normalises and compares the URLs that identify a protected MCP server. canonicalResourceURL
 * produces the one spelling that splitResourceURL and resourceCovers depend on, since those two
 * work on plain text and parse nothing. requireSecureURL separately checks that a URL uses https,
 * or http to a loopback host.
 */
#include "mcp/resource_url.h"

#include "base/format.h"
#include "base/text.h"
#include "http/url.h"

namespace nimbrel::mcp {
namespace {

// host[:port] split at the port's colon; IPv6 literals keep their brackets.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return {hostPort, {}};
  // In "[::1]" the last colon lies inside the brackets and is part of the address; in "[::1]:8080"
  // it follows them and starts the port.
  if (std::size_t close = hostPort.rfind(']'); close != std::string_view::npos && close > colon) {
    return {hostPort, {}};
  }
  return {hostPort.substr(0, colon), hostPort.substr(colon + 1)};
}

}  // namespace

base::Result<std::string> canonicalResourceURL(std::string_view url) {
  auto parsed = http::parseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  std::string scheme = base::toLowerASCII(parsed->scheme);
  if (scheme != "https" && scheme != "http") {
    return base::fail("server URL %q must use https or http", url);
  }
  if (!parsed->hasAuthority || parsed->host.empty()) {
    return base::fail("server URL %q has no host", url);
  }
  if (parsed->hasUserInfo) return base::fail("server URL %q must not carry user information", url);
  auto [host, port] = splitHostPort(parsed->host);
  // The parsed host still includes the port, so ":8080" passes the earlier emptiness test and is
  // caught only after the split.
  if (host.empty()) return base::fail("server URL %q has no host", url);
  std::string out = scheme + "://" + base::toLowerASCII(host);
  bool defaultPort =
      port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!defaultPort) out += ":" + std::string(port);
  if (parsed->path != "/") out += parsed->path;
  if (parsed->hasQuery) out += "?" + parsed->rawQuery;
  return out;
}

// Works on the text alone and resolves no names. An IPv6 host must keep its brackets, and the
// short form "127.1" is refused because four parts are required.
bool isLoopbackHost(std::string_view host) {
  std::string lower = base::toLowerASCII(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  if (!lower.starts_with("127.")) return false;
  auto parts = base::split(lower, '.');
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // stoi cannot throw here, as the part has been checked to be one to three digits.
    if (std::stoi(part) > 255) return false;
  }
  return true;
}

base::Status requireSecureURL(std::string_view what, std::string_view url) {
  auto parsed = http::parseURL(url);
  if (!parsed) return base::fail("%s: %w", what, parsed.error());
  std::string scheme = base::toLowerASCII(parsed->scheme);
  if (!parsed->hasAuthority || parsed->host.empty()) {
    return base::fail("%s %q is not an absolute URL", what, url);
  }
  if (scheme == "https") return {};
  if (scheme == "http" && isLoopbackHost(splitHostPort(parsed->host).first)) return {};
  return base::fail("%s %q must use https (plain http is allowed only for loopback hosts)", what,
                    url);
}

resourceURLParts splitResourceURL(std::string_view canonicalURL) {
  std::size_t hostStart = canonicalURL.find("://");
  // Skips the "://" so that its slashes are not taken for the start of the path.
  hostStart = hostStart == std::string_view::npos ? 0 : hostStart + 3;
  std::size_t pathStart = canonicalURL.find_first_of("/?", hostStart);
  if (pathStart == std::string_view::npos) return {std::string(canonicalURL), ""};
  return {std::string(canonicalURL.substr(0, pathStart)),
          std::string(canonicalURL.substr(pathStart))};
}

bool resourceCovers(std::string_view resource, std::string_view serverURL) {
  if (resource == serverURL) return true;
  resourceURLParts r = splitResourceURL(resource);
  resourceURLParts s = splitResourceURL(serverURL);
  // A resource with a query covers only the identical URL, which was accepted above.
  if (r.origin != s.origin || r.path.find('?') != std::string::npos) return false;
  std::string_view prefix = r.path;
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return s.path.starts_with(prefix) && s.path.size() > prefix.size() &&
         (s.path[prefix.size()] == '/' || s.path[prefix.size()] == '?');
}

}  // namespace nimbrel::mcp
