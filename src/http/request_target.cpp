/*
 * Splits a request URL into scheme, host and port with libcurl's URL parser, and compares such
 * targets for origin and for forwarding Authorization. The scheme is checked first, so an
 * unsupported one fails without loading the library. Parsed targets are normalized to lower-case
 * scheme and host, bare IPv6 and a filled-in port, and the comparisons rely on that by using plain
 * string equality.
 */
#include "http/request_target.h"

#include <arpa/inet.h>

#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "http/curl_library.h"

namespace nimbrel::http {
namespace {

// The libcurl functions are reached through a loaded table, so each deleter carries the pointer to
// it; the table must outlive the handle.
struct urlDeleter {
  const curlLibrary* curl;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
struct textDeleter {
  const curlLibrary* curl;
  void operator()(char* text) const { curl->free(text); }
};

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// "localhost:8080/x" yields "localhost", which parseRequestTarget then rejects, while "/a:b"
// yields "" because '/' can't be in a scheme.
std::string_view urlScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == ':') return url.substr(0, i);
    if (!isSchemeChar(url[i], i == 0)) return {};
  }
  return {};
}

base::Result<requestTarget> parseRequestTarget(std::string_view url) {
  std::string scheme = base::toLowerASCII(urlScheme(url));
  if (scheme != "http" && scheme != "https") {
    return base::fail("unsupported protocol scheme %q", scheme);
  }
  auto curl = loadCurl();
  if (!curl) return std::unexpected(curl.error());
  const curlLibrary* api = *curl;
  std::unique_ptr<CURLU, urlDeleter> handle(api->url(), urlDeleter{api});
  if (!handle) return base::fail("out of memory");
  std::string text(url);
  if (CURLUcode rc = api->url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return base::fail("invalid URL: %s", api->url_strerror(rc));
  }
  char* host = nullptr;
  char* port = nullptr;
  CURLUcode hostRC = api->url_get(handle.get(), CURLUPART_HOST, &host, 0);
  // Takes ownership before the result is checked, so the early returns free the text as well.
  std::unique_ptr<char, textDeleter> hostText(host, textDeleter{api});
  if (hostRC != CURLUE_OK || host == nullptr || *host == '\0') {
    return base::fail("invalid URL: no host");
  }
  // The flag makes libcurl supply 443 for https and 80 for http when the URL has no port.
  CURLUcode portRC = api->url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  std::unique_ptr<char, textDeleter> portText(port, textDeleter{api});
  if (portRC != CURLUE_OK || port == nullptr) return base::fail("invalid URL: no port");

  std::string_view hostView(host);
  if (hostView.size() >= 2 && hostView.front() == '[' && hostView.back() == ']') {
    hostView = hostView.substr(1, hostView.size() - 2);
  }
  // The host and port are copied here, since the text behind them is freed on return.
  return requestTarget{std::move(scheme), base::toLowerASCII(hostView), std::string(port)};
}

bool isIPLiteral(std::string_view host) {
  std::string text(host);
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool sameOrigin(const requestTarget& a, const requestTarget& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The port counts only for an unchanged host; a subdomain may use another one. An IP address has
// no subdomains, so any other host is refused.
bool mayForwardAuthorization(const requestTarget& from, const requestTarget& to) {
  if (to.host == from.host) return to.port == from.port;
  if (isIPLiteral(from.host)) return false;
  return base::endsWith(to.host, "." + from.host);
}

}  // namespace nimbrel::http
