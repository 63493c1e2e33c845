// auth login: the interactive browser login, or the hand-off to a detached one.
#include <chrono>
#include <string>

#include "auth/auth_commands.h"
#include "auth/callback_server.h"
#include "auth/detached_login.h"
#include "auth/login_session.h"
#include "auth/pat_exchange.h"
#include "base/documents.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/text.h"
#include "config/endpoints.h"
#include "config/settings_file.h"
#include "jsonrpc/event_report.h"

namespace nimbrel::auth {
namespace {

// Filled once by runAuthLogin and not changed afterwards. Both ways of logging in draw on it, so
// the interactive run and the detached one start from the same resolved values.
struct loginPlan {
  std::string settingsPath;
  std::string clientID;
  std::string jsonrpcURL;
  std::string gatewayEnv;
  std::string oauthBaseURL;
  oauthLoginSession session;
  std::string callbackAddr;
  std::chrono::nanoseconds timeout;
};

base::Status runInteractiveLogin(const loginPlan& plan, bool open, const base::Streams& io) {
  // The server comes before the portal URL because that URL carries the server's own
  // callbackURL(). An address that cannot be bound therefore ends the login before the user is
  // shown anything.
  auto created = newOAuthCallbackServer(plan.callbackAddr, plan.session.state,
                                        plan.session.codeVerifier, plan.session.codeChallenge);
  if (!created) return std::unexpected(created.error());
  std::unique_ptr<oauthCallbackServer> server = std::move(*created);
  // Shut down on every way out, after the document has been printed; its error is ignored.
  struct closer {
    // A reference is enough: closeOnExit is declared after server, so it is destroyed first and
    // Close() still runs on a live object.
    oauthCallbackServer& server;
    ~closer() { (void)server.Close(); }
  } closeOnExit{*server};

  auto portalURL = buildCallbackPATPortalURL(plan.oauthBaseURL, server->callbackURL(),
                                             plan.clientID, plan.session.state,
                                             plan.session.codeVerifier, plan.session.codeChallenge);
  if (!portalURL) return std::unexpected(portalURL.error());

  // Prompts and warnings go to io.err, which leaves io.out with nothing but the result document
  // for a caller that parses it.
  io.err.write(base::format("Please visit the following URL to complete Nimbrel PAT login:\n%s\n",
                            *portalURL));
  io.err.write(base::format("Waiting for browser callback, timeout %s.\n", plan.timeout));
  if (open) {
    // A browser that does not open is reported and the wait goes on, since the URL printed above
    // can still be visited by hand.
    if (auto opened = openBrowser(*portalURL); !opened) {
      io.err.write(base::format("Could not open browser automatically: %v\n", opened.error()));
    }
  }

  auto delivery = server->waitForDelivery(plan.timeout);
  if (!delivery) return std::unexpected(delivery.error());
  // The exchange uses the verifier of the same session the server and the portal URL were built
  // from; a fresh one would not match the challenge.
  auto token =
      exchangePATDelivery(plan.oauthBaseURL, delivery->DeliveryCode, plan.session.codeVerifier);
  if (!token) return std::unexpected(token.error());
  // Saving comes before the event and the result document, so neither can announce a login whose
  // token did not reach the settings file.
  if (auto saved = config::saveOAuthToken(plan.settingsPath, plan.clientID, *token); !saved) {
    return saved;
  }
  jsonrpc::reportAuthLoginEvent(io.err, plan.jsonrpcURL, *token, "callback", plan.clientID,
                                plan.gatewayEnv);

  // The document names where the token was stored but does not contain the token.
  base::JSONObject data{{"client_id", plan.clientID},
                        {"gateway_env", plan.gatewayEnv},
                        {"logged_in", true},
                        {"oauth_base_url", plan.oauthBaseURL},
                        {"settings_path", plan.settingsPath}};
  base::printResultDocument(io.out, base::JSONObject{{"data", std::move(data)}, {"success", true}});
  return {};
}

}  // namespace

base::Status runAuthLogin(const base::commandLine& cl, const base::Streams& io) {
  loginPlan plan;
  plan.settingsPath = config::resolveAuthSettingsPath(cl);
  plan.clientID = config::resolveOAuthClientID(cl);
  plan.jsonrpcURL = config::resolveJSONRPCURL(cl);
  // These steps form a chain: the environment is derived from the flag and the JSON-RPC URL, and
  // the OAuth base URL from the environment. Moving one up would feed it an empty string.
  auto env = config::resolveGatewayEnvironment(base::getFlag(cl, "gateway-env"), plan.jsonrpcURL);
  if (!env) return std::unexpected(env.error());
  plan.gatewayEnv = *env;
  plan.oauthBaseURL = config::resolveOAuthBaseURL(plan.gatewayEnv);

  auto session = newOAuthLoginSession();
  if (!session) return std::unexpected(session.error());
  plan.session = std::move(*session);

  plan.callbackAddr = base::trim(base::getFlag(cl, "callback-addr"));
  // A flag holding just whitespace is empty after the trim and gets the default, like a missing
  // one.
  if (plan.callbackAddr.empty()) plan.callbackAddr = std::string(defaultOAuthCallbackAddr);

  std::string timeoutText = base::trim(base::getFlag(cl, "timeout"));
  plan.timeout = defaultOAuthCallbackTimeout;
  // The default stands when no text was given. Text that does not parse ends the command instead
  // of quietly falling back to the default.
  if (!timeoutText.empty()) {
    auto parsed = parseTimeout(timeoutText);
    if (!parsed) return std::unexpected(parsed.error());
    plan.timeout = *parsed;
  }

  if (base::hasFlag(cl, "detach")) {
    // The initialisers are positional, so their order has to follow the field order of
    // detachedLoginRequest. Several neighbours are plain strings, and swapping two of them would
    // still compile.
    detachedLoginRequest request{plan.settingsPath,         plan.clientID,
                                 plan.oauthBaseURL,         plan.jsonrpcURL,
                                 plan.gatewayEnv,           plan.session.state,
                                 plan.session.codeVerifier, plan.session.codeChallenge,
                                 plan.callbackAddr,         plan.timeout,
                                 base::hasFlag(cl, "open")};
    return runDetachedAuthLogin(request, io);
  }
  return runInteractiveLogin(plan, base::hasFlag(cl, "open"), io);
}

}  // namespace nimbrel::auth
