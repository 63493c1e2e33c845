/*
 * Checks URL parsing, Authorization forwarding, origin comparison and proxy choice without opening
 * a connection. Each test walks a table, and its URLs pass through one parsing helper, so a
 * parsing mistake shows up in the later tests too. The proxy tests hand in a lambda instead of the
 * process environment, so no real variable has to be set or put back.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

#include <map>

#include "http/proxy_env.h"

namespace nimbrel::http {
namespace {

// A URL that doesn't parse is recorded as a failure and gives an empty target, so the test goes on
// instead of reading a missing value. ASSERT_TRUE can't be used in a function that returns a
// value.
requestTarget target(std::string_view url) {
  auto parsed = parseRequestTarget(url);
  EXPECT_TRUE(parsed) << url;
  return parsed.value_or(requestTarget{});
}

TEST(RequestTarget, ReadsHostAndDefaultPort) {
  // The rows cover a filled-in default port, a mixed-case scheme and host that come out in lower
  // case, and an IPv6 host that loses its brackets.
  struct {
    std::string url;
    std::string scheme, host, port;
  } cases[] = {
      {"https://Gateway.Example/rpc", "https", "gateway.example", "443"},
      {"HTTP://gateway.example:8080", "http", "gateway.example", "8080"},
      {"http://[::1]:9/x", "http", "::1", "9"},
  };
  for (const auto& c : cases) {
    auto t = target(c.url);
    EXPECT_EQ(t.scheme, c.scheme) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
  }
}

TEST(RequestTarget, AuthorizationFollowsToSameHostPortOrSubdomain) {
  // The api.gw.example:8443 row forwards although the port differs, because ports are compared
  // only when the host is the same. In the last row the source is an IP address, so localhost is
  // refused by its spelling; nothing is resolved.
  struct {
    std::string from, to;
    bool forward;
  } cases[] = {
      {"https://gw.example/a", "https://gw.example/b", true},
      {"https://gw.example/a", "https://GW.example:443/b", true},  // default port spelled out
      {"https://gw.example/a", "https://gw.example:8443/b", false},
      {"https://gw.example/a", "http://gw.example/b", false},  // 443 vs 80
      {"https://gw.example/a", "https://api.gw.example/b", true},
      {"https://gw.example/a", "https://api.gw.example:8443/b", true},
      {"https://api.gw.example/a", "https://gw.example/b", false},  // parent domain
      {"https://gw.example/a", "https://evilgw.example/b", false},  // suffix, not a subdomain
      {"https://gw.example/a", "https://gw.example.evil/b", false},
      {"http://127.0.0.1:1/a", "http://localhost:1/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayForwardAuthorization(target(c.from), target(c.to)), c.forward)
        << c.from << " -> " << c.to;
  }
}

TEST(RequestTarget, SameOriginIsSchemeHostAndPort) {
  // The http row spells out port 443, so host and port agree and the scheme alone makes the
  // difference.
  struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"https://mcp.example/a", "https://MCP.example:443/b?q", true},
      {"https://mcp.example/", "https://api.mcp.example/", false},  // a subdomain is not the origin
      {"https://mcp.example/", "http://mcp.example:443/", false},   // nor is a downgrade
      {"http://127.0.0.1:1/", "http://127.0.0.1:2/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(target(c.a), target(c.b)), c.same) << c.a;
}

TEST(ProxyForTarget, ChoosesByScheme) {
  using Env = std::map<std::string, std::string>;
  struct {
    std::string url;
    Env env;
    std::string proxy;
  } cases[] = {
      {"http://gw.example/", {}, ""},
      {"http://gw.example/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"http://gw.example/", {{"http_proxy", "http://p:1"}}, "http://p:1"},
      {"http://gw.example/",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://up:1"},
      {"http://gw.example/", {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://low:1"},
      {"http://gw.example/", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://gw.example/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"https://gw.example/", {{"https_proxy", "p:1"}}, "http://p:1"},
      {"https://gw.example/", {{"HTTPS_PROXY", "socks5://p:1"}}, "socks5://p:1"},
      {"http://gw.example/", {{"ALL_PROXY", "http://p:1"}}, ""},
      // Loopback never goes through a proxy.
      {"http://localhost:8080/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://127.3.2.1/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://[::1]/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://[::ffff:127.0.0.1]/", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://128.0.0.1/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
  };
  for (const auto& c : cases) {
    // Returns nullptr for a missing name but a pointer to "" for an empty value, so the two cases
    // stay distinct. The pointer refers into the case's own map, which outlives the call.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(proxyForTarget(target(c.url), lookup), c.proxy) << c.url;
  }
}

TEST(ProxyForTarget, NoProxyExcludes) {
  struct {
    std::string url;
    std::string noProxy;
    bool direct;
  } cases[] = {
      {"https://gw.example/", "*", true},
      {"https://gw.example/", "other.example", false},
      {"https://gw.example/", "gw.example", true},
      {"https://api.gw.example/", "gw.example", true},
      {"https://gw.example/", ".gw.example", false},  // subdomains only
      {"https://api.gw.example/", ".gw.example", true},
      {"https://api.gw.example/", "*.gw.example", true},
      {"https://evilgw.example/", "gw.example", false},
      {"https://GW.example/", " x.example , GW.EXAMPLE ", true},
      {"https://gw.example/", "gw.example:443", true},
      {"https://gw.example/", "gw.example:8443", false},
      {"https://gw.example:8443/", "gw.example:8443", true},
      {"http://10.1.2.3/", "10.0.0.0/8", true},
      {"http://11.1.2.3/", "10.0.0.0/8", false},
      {"http://10.1.2.3/", "10.1.2.3", true},
      {"http://10.1.2.3:81/", "10.1.2.3:80", false},
      {"http://[fd00::5]/", "fd00::/8", true},
      {"http://[fd00::5]/", "[fd00::5]:80", true},
      // An IPv6 address without a port, bare or in brackets, is a host alone.
      {"http://[fd00::5]/", "fd00::5", true},
      {"http://[fd00::5]:81/", "[fd00::5]", true},
      {"http://[fd00::5]/", "[fd00::6]", false},
  };
  for (const auto& c : cases) {
    // Each row runs once per spelling with the other one unset, so both names are shown to work
    // alone.
    for (const char* variable : {"NO_PROXY", "no_proxy"}) {
      auto lookup = [&](const char* name) -> const char* {
        // Comparing through a string_view compares the characters; two const char pointers would
        // compare addresses.
        std::string_view n(name);
        // A proxy is set for both schemes and no row uses a loopback target, so an empty result
        // can come only from the no-proxy entry.
        if (n == "HTTP_PROXY" || n == "HTTPS_PROXY") return "http://p:1";
        return n == variable ? c.noProxy.c_str() : nullptr;
      };
      EXPECT_EQ(proxyForTarget(target(c.url), lookup).empty(), c.direct)
          << c.url << " " << variable << "=" << c.noProxy;
    }
  }
}

}  // namespace
}  // namespace nimbrel::http
