// The parts of the HTTP client that the environment steers: proxies and extra trusted roots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "http/http_client.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/scripted_server.h"

namespace nimbrel::http {
namespace {

using namespace std::chrono_literals;
using support::HTTPServer;
using support::rawReply;
using support::RawRequest;
using support::RawServer;
using support::ScopedEnv;

// Only the URL differs between tests; the header and body are fixed because the tests look at
// routing and trust, not at content.
HTTPRequest jsonRequest(std::string url) {
  return HTTPRequest{std::move(url), {{"Content-Type", "application/json"}}, "{}"};
}

// Built at namespace scope, before a test body puts its variables, so the tests pass only if
// postHTTP takes proxies and roots from the environment as it stands at the time of the request.
const HTTPClient kQuick{5s};

class HTTPEnvironmentTest : public ::testing::Test {
 protected:
  // Runs before each test body, on a fixture that GoogleTest builds anew for each test, so a test
  // sees only the variables it puts itself.
  void SetUp() override { env.clearNetworkVariables(); }
  ScopedEnv env;
};

TEST_F(HTTPEnvironmentTest, PlainHTTPGoesThroughHTTPProxy) {
  // The proxy answers by itself and forwards nothing, so this body in the response proves that the
  // request reached it.
  RawServer proxy([](const RawRequest&) { return rawReply(200, R"({"via":"proxy"})"); });
  std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  // libcurl alone ignores upper-case HTTP_PROXY; a bare address means an HTTP proxy.
  struct {
    const char* variable;
    std::string value;
  } cases[] = {
      {"HTTP_PROXY", "http://" + proxyAddress},
      {"http_proxy", "http://" + proxyAddress},
      {"HTTP_PROXY", proxyAddress},
  };
  for (const auto& c : cases) {
    // One scope per case keeps the cases apart: if HTTP_PROXY from the first were still set, it
    // would win over http_proxy in the second, which would then prove nothing.
    ScopedEnv caseEnv;
    caseEnv.put(c.variable, c.value);
    // The proxy is shared and its record grows from case to case, so the check is for exactly one
    // more request.
    auto before = proxy.requests().size();
    auto response = postHTTP(kQuick, jsonRequest("http://gateway.test/rpc"));
    ASSERT_TRUE(response) << c.variable << "=" << c.value << ": " << response.error().message();
    EXPECT_EQ(response->body, R"({"via":"proxy"})");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), before + 1);
    // A proxy is sent the whole URL in the request line; a direct request would carry just /rpc.
    EXPECT_EQ(requests.back().requestLine(), "POST http://gateway.test/rpc HTTP/1.1");
  }
}

TEST_F(HTTPEnvironmentTest, HTTPSGoesThroughHTTPSProxyTunnel) {
  // Refusing the CONNECT is enough here: no tunnel opens, so no TLS server is needed, and postHTTP
  // must report an error rather than a 403 response.
  RawServer proxy([](const RawRequest&) { return rawReply(403, ""); });
  env.put("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto response = postHTTP(kQuick, jsonRequest("https://gateway.test/rpc"));
  ASSERT_FALSE(response);
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine(), "CONNECT gateway.test:443 HTTP/1.1");
}

TEST_F(HTTPEnvironmentTest, LoopbackIsNeverProxied) {
  // The proxy's 502 and the server's 200 tell the two routes apart.
  RawServer proxy([](const RawRequest&) { return rawReply(502, ""); });
  RawServer server([](const RawRequest&) { return rawReply(200, "{}"); });
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  env.put("HTTP_PROXY", proxyURL);
  env.put("http_proxy", proxyURL);
  // The two hosts take different branches in proxyForTarget: the address is parsed as an IP, the
  // name is compared as text.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto response = postHTTP(
        kQuick, jsonRequest("http://" + host + ":" + std::to_string(server.port()) + "/x"));
    ASSERT_TRUE(response) << host << ": " << response.error().message();
    EXPECT_EQ(response->status, 200) << host;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// A self-signed certificate for 127.0.0.1 in a temporary directory, also laid out as a
// hashed certificate directory.
class SelfSignedCertificate {
 public:
  // The steps are joined with &&, so a failure in one reaches the throw. Clients match the address
  // against subjectAltName, -nodes leaves the key without a passphrase, and rehash adds the
  // hash-named links by which OpenSSL finds a certificate in a directory.
  SelfSignedCertificate() {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key() + " -out " + cert() + " >/dev/null 2>&1 && mkdir " + certDir() + " && cp " + cert() +
        " " + certDir() + "/ && openssl rehash " + certDir() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  std::string cert() const { return dir_.file("cert.pem"); }
  std::string key() const { return dir_.file("key.pem"); }
  std::string certDir() const { return dir_.file("certs"); }

 private:
  support::TempDir dir_;
};

TEST_F(HTTPEnvironmentTest, HTTPSTrustsExtraRootsFromEnvironmentOnly) {
  SelfSignedCertificate tls;
  HTTPServer server(std::make_unique<httplib::SSLServer>(tls.cert().c_str(), tls.key().c_str()));
  // SSLServer does not throw when it can't load the certificate or key; it reports that here.
  ASSERT_TRUE(server->is_valid());
  server->Post("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.start();
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";

  // The unset row shows that the certificate is refused by default, so the other two rows succeed
  // because of their variable alone.
  struct {
    const char* variable;
    std::optional<std::string> value;
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE", std::nullopt, false},
      {"SSL_CERT_FILE", tls.cert(), true},
      {"SSL_CERT_DIR", tls.certDir(), true},
  };
  for (const auto& c : cases) {
    ScopedEnv caseEnv;
    caseEnv.put(c.variable, c.value);
    auto response = postHTTP(kQuick, jsonRequest(url));
    EXPECT_EQ(response.has_value(), c.trusted) << c.variable << " " << c.value.value_or("unset");
    if (!response) {
      // Only the method and URL in front are compared; the cause that follows is left open.
      std::string prefix = "Post \"" + url + "\": ";
      EXPECT_EQ(response.error().message().substr(0, prefix.size()), prefix);
    }
  }
}

}  // namespace
}  // namespace nimbrel::http
