/*
 * Decides whether a request goes through a proxy and which one, from a parsed target and a lookup
 * function for variables. Loopback targets are settled first, then the variable for the scheme is
 * read, and last the no-proxy list can cancel the choice. Addresses of both families are brought
 * into one 16-byte form, so equality and prefix checks need no separate IPv4 code. Host names are
 * compared as text and never resolved.
 */
#include "http/proxy_env.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "http/host_port.h"

namespace nimbrel::http {
namespace {

struct ipAddress {
  std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
};

// Gives nullopt for host names and for bracketed IPv6, so callers strip brackets first. The copy
// is there because inet_pton needs a terminated string.
std::optional<ipAddress> parseIP(std::string_view text) {
  std::string s(text);
  ipAddress ip;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool isIPv4Mapped(const ipAddress& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
}

bool isLoopback(const ipAddress& ip) {
  if (isIPv4Mapped(ip)) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// Compares whole bytes, then the top bits of the last one: with 12 bits the masks are FF and F0.
// Zero bits match every address.
bool prefixMatches(const ipAddress& ip, const ipAddress& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// "10.0.0.0/8" or "fd00::/8"; the prefix length counts in the address's own family.
std::optional<std::pair<ipAddress, int>> parseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = parseIP(text.substr(0, slash));
  std::string_view lengthText = text.substr(slash + 1);
  // Three digits at most keep length below 1000, so the sum can't overflow before the range check.
  if (!net || lengthText.empty() || lengthText.size() > 3) return std::nullopt;
  int length = 0;
  for (char c : lengthText) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (length > (v4 ? 32 : 128)) return std::nullopt;
  return std::make_pair(*net, v4 ? length + 96 : length);
}

// An entry that is not host:port is a host alone, "[v6]" included.
hostPort entryHostPort(std::string_view entry) {
  if (auto split = splitHostPort(entry)) return *split;
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  return {std::string(entry), {}};
}

// Entries: "*", IP, CIDR, IP or host with ":port", "example.com" (the domain and its
// subdomains), ".example.com" or "*.example.com" (subdomains only).
bool excludedByNoProxy(const requestTarget& target, std::string_view noProxy) {
  // Empty when the target is a name, and then address and CIDR entries can't match it.
  auto targetIP = parseIP(target.host);
  for (const std::string& raw : base::split(noProxy, ',')) {
    std::string entry = base::toLowerASCII(base::trimView(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = parseCIDR(entry)) {
      if (targetIP && prefixMatches(*targetIP, cidr->first, cidr->second)) return true;
      // A range that doesn't match is finished with; it must not be tried again as a host name.
      continue;
    }
    hostPort split = entryHostPort(entry);
    std::string_view host = split.host;
    std::string_view port = split.port;
    // Keeps front() below valid; "*." still leaves "." after the prefix is removed.
    if (host.empty()) continue;
    if (!port.empty() && port != target.port) continue;
    if (auto ip = parseIP(host)) {
      if (targetIP && targetIP->bytes == ip->bytes) return true;
      continue;
    }
    if (base::startsWith(host, "*.")) host.remove_prefix(1);
    // The dot is part of the suffix, so ".gw.example" matches api.gw.example but neither
    // gw.example nor evilgw.example.
    if (host.front() == '.') {
      if (base::endsWith(target.host, host)) return true;
    } else if (target.host == host || base::endsWith(target.host, "." + std::string(host))) {
      return true;
    }
  }
  return false;
}

// An empty value counts as unset, so an empty upper-case variable still lets the lower-case one
// through.
std::string firstSet(const environmentLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

std::string proxyForTarget(const requestTarget& target, const environmentLookup& env) {
  if (target.host == "localhost") return {};
  if (auto ip = parseIP(target.host); ip && isLoopback(*ip)) return {};

  std::string proxy = target.scheme == "https" ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                                               : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  if (excludedByNoProxy(target, firstSet(env, "NO_PROXY", "no_proxy"))) return {};
  // A bare "host:port" means an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

}  // namespace nimbrel::http
