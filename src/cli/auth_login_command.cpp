// auth login: the interactive browser login, or the hand-off to a detached one.
#include "cli/auth_login_command.h"

#include <chrono>
#include <string>

#include "auth/callback_server.h"
#include "auth/detached_launcher.h"
#include "auth/login_session.h"
#include "auth/open_browser.h"
#include "auth/pat_exchange.h"
#include "auth/portal_url.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cli/documents.h"
#include "cli/mcp_auth_commands.h"
#include "config/endpoints.h"
#include "config/protocol.h"
#include "config/settings_file.h"
#include "jsonrpc/event_report.h"

namespace nimbrel::cli {
namespace {

// What a login needs, settled by runAuthLogin before any server or helper starts; a detached login
// gets the same values through its request.
struct loginPlan {
  std::string settingsPath;
  std::string clientID;
  std::string jsonrpcURL;
  std::string gatewayEnv;
  std::string oauthBaseURL;
  auth::oauthLoginSession session;
  std::string callbackAddr;
  std::chrono::nanoseconds timeout;
};

// Runs the whole login in this process, blocking until the browser calls back or the wait fails.
// Progress goes to io.err, so io.out receives just the result document. A failure in any step but
// opening the browser returns early, and no document is printed.
base::Status runInteractiveLogin(const loginPlan& plan, bool open, const base::Streams& io) {
  auto created = auth::newOAuthCallbackServer(
      plan.callbackAddr, plan.session.state, plan.session.codeVerifier, plan.session.codeChallenge);
  if (!created) return std::unexpected(created.error());
  // Must be declared before closeOnExit: locals are destroyed in reverse order, so the closer runs
  // while the server still exists.
  std::unique_ptr<auth::oauthCallbackServer> server = std::move(*created);
  // Shut down on every way out, after the document has been printed; its error is ignored.
  auth::callbackServerCloser closeOnExit(*server);

  // The URL contains the server's callback address, so the server has to be created first. Both
  // get the same state, verifier and challenge from the plan's session.
  auto portalURL = auth::buildCallbackPATPortalURL(
      plan.oauthBaseURL, server->callbackURL(), plan.clientID, plan.session.state,
      plan.session.codeVerifier, plan.session.codeChallenge);
  if (!portalURL) return std::unexpected(portalURL.error());

  io.err.write(base::format("Please visit the following URL to complete Nimbrel PAT login:\n%s\n",
                            *portalURL));
  io.err.write(base::format("Waiting for browser callback, timeout %s.\n", plan.timeout));
  if (open) {
    // A browser that does not open is just reported: the URL is already on the screen, so the user
    // can open it by hand while the wait goes on.
    if (auto opened = auth::openBrowser(*portalURL); !opened) {
      io.err.write(base::format("Could not open browser automatically: %v\n", opened.error()));
    }
  }

  auto delivery = server->waitForDelivery(plan.timeout);
  if (!delivery) return std::unexpected(delivery.error());
  // The browser delivers a code, not the token; the code is exchanged together with the verifier
  // of the session that the portal URL was built from.
  auto token = auth::exchangePATDelivery(plan.oauthBaseURL, delivery->DeliveryCode,
                                         plan.session.codeVerifier);
  if (!token) return std::unexpected(token.error());
  // Saving comes before the event report and the document, so a token that could not be saved
  // never yields "logged_in": true.
  if (auto saved = config::saveOAuthToken(plan.settingsPath, plan.clientID, *token); !saved) {
    return saved;
  }
  jsonrpc::reportAuthLoginEvent(io.err, plan.jsonrpcURL, *token, "callback", plan.clientID,
                                plan.gatewayEnv);

  base::JSONObject data{{"client_id", plan.clientID},
                        {"gateway_env", plan.gatewayEnv},
                        {"logged_in", true},
                        {"oauth_base_url", plan.oauthBaseURL},
                        {"settings_path", plan.settingsPath}};
  printResultDocument(io.out, successDocument(std::move(data)));
  return {};
}

// Success here means that the helper was started, not that the user is logged in. The document
// therefore has no logged_in member and gives the helper's pid, log path and callback URL instead.
base::Status runDetachedLogin(const auth::detachedLoginRequest& request, const base::Streams& io) {
  auto started = auth::startDetachedAuthLogin(request);
  if (!started) return std::unexpected(started.error());
  if (request.open) {
    if (auto opened = auth::openBrowser(started->portalURL); !opened)
      io.err.write(base::format("Could not open browser automatically: %v\n", opened.error()));
  }
  io.err.write(base::format("Please visit the following URL to complete Nimbrel PAT login:\n%s\n",
                            started->portalURL));
  io.err.write(base::format(
      "Detached OAuth callback helper started with pid %d, listening on %s, timeout %s. Run "
      "`nimbrel-cli auth status` after browser authorization completes.\n",
      static_cast<long long>(started->helperPID), started->callbackURL, request.timeout));

  base::JSONObject data{
      {"authorization_url", started->portalURL},
      {"callback_url", started->callbackURL},
      {"gateway_env", request.gatewayEnv},
      {"helper_pid", base::jsonInteger(started->helperPID)},
      {"log_path", started->logPath},
      {"oauth_base_url", request.oauthBaseURL},
      {"settings_path", request.settingsPath},
      {"timeout_seconds", base::jsonInteger(started->timeoutSeconds)},
  };
  printResultDocument(io.out, successDocument(data));
  return {};
}

}  // namespace

// A value that is empty after trimming, such as two spaces, selects the default address.
std::string callbackAddrOf(const commandLine& cl) {
  std::string addr = base::trim(getFlag(cl, "callback-addr"));
  return addr.empty() ? std::string(auth::defaultOAuthCallbackAddr) : addr;
}

// Starts from the defaults and replaces the timeout only when the flag has text. Text that
// parseTimeout rejects is an error and does not fall back to the default.
base::Result<callbackWait> resolveCallbackWait(const commandLine& cl) {
  callbackWait wait{callbackAddrOf(cl), auth::defaultOAuthCallbackTimeout};
  std::string timeoutText = base::trim(getFlag(cl, "timeout"));
  if (!timeoutText.empty()) {
    auto parsed = base::parseTimeout(timeoutText);
    if (!parsed) return std::unexpected(parsed.error());
    wait.timeout = *parsed;
  }
  return wait;
}

// Resolves the settings in the order they depend on each other: the JSON-RPC URL helps decide the
// gateway environment, and the environment decides the OAuth base URL.
base::Status runAuthLogin(const commandLine& cl, const base::Streams& io) {
  auto protocol = config::resolveProtocol(getFlag(cl, "protocol"));
  if (!protocol) return std::unexpected(protocol.error());
  // Branches off before the gateway settings are resolved, so a bad --gateway-env cannot fail an
  // MCP login at this point.
  if (*protocol == config::protocolChoice::mcp) return runMCPAuthLogin(cl, io);
  loginPlan plan;
  plan.settingsPath = config::resolveAuthSettingsPath(getFlag(cl, "file"));
  plan.clientID = config::resolveOAuthClientID(getFlag(cl, "client-id"));
  plan.jsonrpcURL = config::resolveJSONRPCURL(getFlag(cl, "jsonrpc-url"));
  auto env = config::resolveGatewayEnvironment(getFlag(cl, "gateway-env"), plan.jsonrpcURL);
  if (!env) return std::unexpected(env.error());
  plan.gatewayEnv = *env;
  plan.oauthBaseURL = config::resolveOAuthBaseURL(plan.gatewayEnv);

  // Created once, ahead of the choice between the two kinds of login, so both work from the same
  // plan.
  auto session = auth::newOAuthLoginSession();
  if (!session) return std::unexpected(session.error());
  plan.session = std::move(*session);

  // Checked before either branch, so a malformed --timeout fails before a server listens or a
  // helper starts.
  auto wait = resolveCallbackWait(cl);
  if (!wait) return std::unexpected(wait.error());
  plan.callbackAddr = std::move(wait->callbackAddr);
  plan.timeout = wait->timeout;

  if (hasFlag(cl, "detach")) {
    // The members are filled by position, so this list must follow their order in
    // detachedLoginRequest. Several neighbours are strings, and swapping two of them could still
    // compile.
    auth::detachedLoginRequest request{plan.settingsPath,         plan.clientID,
                                       plan.oauthBaseURL,         plan.jsonrpcURL,
                                       plan.gatewayEnv,           plan.session.state,
                                       plan.session.codeVerifier, plan.session.codeChallenge,
                                       plan.callbackAddr,         plan.timeout,
                                       hasFlag(cl, "open")};
    return runDetachedLogin(request, io);
  }
  return runInteractiveLogin(plan, hasFlag(cl, "open"), io);
}

}  // namespace nimbrel::cli
