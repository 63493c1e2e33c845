// The interactive login's callback server under hostile and broken clients, over real sockets:
// what a browser, a confused local program or an attacker on the same machine may send.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "login_support.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSuccessHeading = "授权成功</h1>";
const std::string kMismatchPage = "OAuth state mismatch. Please return to the terminal";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string getRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

class CallbackStressTest : public ::testing::Test {
 protected:
  CallbackStressTest() : sandbox({"--auto-approve"}) {}

  std::string settingsFile() const { return home.file(".quib-agent/parley-media/settings.json"); }

  // Starts an interactive login on an ephemeral callback port; its portal URL.
  std::string start(std::optional<StartedProcess>& login) {
    RunOptions o;
    o.args = {"auth", "login", "--callback-addr", "127.0.0.1:0", "--timeout", "20"};
    o.env = sandboxEnv(home.path(), sandbox);
    login.emplace(cliPath(), o);
    return waitForPortalURL(*login);
  }

  int exchangeRequests() const {
    auto requests = base::parseJSON(sandbox.get("/_sandbox/requests"));
    int count = 0;
    for (const auto& r : requests->asArray())
      if (*r.findString("path") == "/oauth/v1/pats/exchange") ++count;
    return count;
  }

  TempDir home;
  Sandbox sandbox;
};

TEST_F(CallbackStressTest, NoiseBeforeTheCallbackDoesNotStopTheLogin) {
  std::optional<StartedProcess> login;
  const std::string portal = start(login);
  ASSERT_FALSE(portal.empty()) << login->err();
  const int port = portOfURL(queryParam(portal, "callback_uri"));
  const std::string state = queryParam(portal, "state");

  // Opened ahead of need and left idle, as a browser's pre-connections are.
  std::vector<clientSocket> idle;
  for (int i = 0; i < 10; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().connected());
  }
  clientSocket stalled(port);
  sendAll(stalled.fd(), "GET /callback?state=" + state +
                            "&delivery_code=stalled HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // A client speaking TLS to the plain-HTTP port: a ClientHello record head, then nothing.
  clientSocket tls(port);
  sendAll(tls.fd(), std::string("\x16\x03\x01\x00\xf4\x01\x00\x00\xf0\x03\x03", 11) +
                        std::string(32, '\x5a') + std::string("\x00\x00\x02\x13\x01\x01\x00", 7));

  // Each carries the right state: a server that took one for a callback would end the login.
  const std::string bogus = "/callback?state=" + state + "&delivery_code=bogus";
  struct {
    const char* name;
    std::string request;
  } refused[] = {
      {"64 KB request line", getRequest(bogus + "&pad=" + std::string(64 * 1024, 'a'))},
      {"raw NUL in the query",
       getRequest("/callback?state=" + state + std::string(1, '\0') + "&delivery_code=bogus")},
      {"raw CR-LF in the query",
       getRequest("/callback?state=" + state + "\r\n&delivery_code=bogus")},
  };
  for (const auto& c : refused) {
    // Refused at the protocol level; the answer may be lost to the reset that follows it.
    std::string response = rawRequest(port, c.request, 5s);
    int status = responseStatus(response);
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500))
        << c.name << ": " << response.substr(0, 200);
  }

  auto page = browse(portal);
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(kSuccessHeading), std::string::npos);

  auto r = login->finish(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"logged_in\": true"), std::string::npos) << r.out;
  EXPECT_NE(readText(settingsFile()).find("\"pat_token\": \"pat_"), std::string::npos);
  EXPECT_EQ(exchangeRequests(), 1);
  // The login's end closed every connection it still had, the stalled ones included.
  for (auto& client : idle) EXPECT_EQ(client.readToEnd(2s), "");
  stalled.readToEnd(2s);
  EXPECT_FALSE(acceptsConnections(port));
}

// A callback that carries the code the portal really issued, with the state tampered with in
// transit, must end the login as a mismatch: never with a stored PAT.
TEST_F(CallbackStressTest, SmuggledStateNeverCompletesTheLogin) {
  struct {
    const char* name;
    const char* query;  // {S}: the login's state; {C}: the issued delivery code
  } cases[] = {
      {"NUL inside the state", "state={S}%00tail&delivery_code={C}"},
      {"CR-LF and a header after the state", "state={S}%0D%0ASet-Cookie:%20x=1&delivery_code={C}"},
      {"first of two states wrong", "state=forged&state={S}&delivery_code={C}"},
      {"first of two states empty", "state=&state={S}&delivery_code={C}"},
      {"state hidden in the code", "delivery_code={C}%26state%3D{S}"},
      {"state under an upper-case key", "STATE={S}&delivery_code={C}"},
      {"state after a fragment mark", "delivery_code={C}#&state={S}"},
      {"state joined by a semicolon", "delivery_code={C};state={S}"},
      {"zero-width space after the state", "state={S}%E2%80%8B&delivery_code={C}"},
      {"state percent-encoded twice", "state={S2}&delivery_code={C}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StartedProcess> login;
    const std::string portal = start(login);
    ASSERT_FALSE(portal.empty()) << login->err();
    const std::string state = queryParam(portal, "state");
    // The portal's redirect, not followed: it names the code it has just issued.
    auto redirect = browse(portal, false);
    ASSERT_TRUE(redirect && redirect->status == 302);
    const std::string code = queryParam(redirect->get_header_value("Location"), "delivery_code");
    ASSERT_FALSE(code.empty());

    std::string twice;
    for (unsigned char ch : state)
      twice += "%25" + std::string(1, "0123456789ABCDEF"[ch >> 4]) + "0123456789ABCDEF"[ch & 15];
    std::string query = replaceAll(c.query, "{S2}", twice);
    query = replaceAll(replaceAll(query, "{S}", state), "{C}", code);
    std::string response =
        rawRequest(portOfURL(queryParam(portal, "callback_uri")), getRequest("/callback?" + query));
    EXPECT_EQ(responseStatus(response), 400) << response.substr(0, 200);
    EXPECT_NE(response.find(kMismatchPage), std::string::npos);

    auto r = login->finish(30s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(failureDocument("oauth state mismatch"))) << r.err;
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
  }
  EXPECT_EQ(exchangeRequests(), 0);
}

}  // namespace
}  // namespace nimbrel::e2e
