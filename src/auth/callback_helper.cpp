/*
 * Carries a detached login from its session file to a saved credential. It starts the callback
 * server, publishes the server's URL in a ready file for the launcher, waits for the browser to
 * deliver a code and trades that code in. A session with an MCP plan finishes in
 * finishDetachedMCPSignIn, any other one goes through the PAT exchange. On both paths the ready
 * file is written only once the server exists, and the credential is saved before success is
 * logged. Failures return early and leave the cleanup to the scope guards.
 */
#include "auth/callback_helper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

#include "auth/callback_server.h"
#include "auth/detached_records.h"
#include "auth/mcp_sign_in.h"
#include "auth/pat_exchange.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "config/credentials_file.h"
#include "config/endpoints.h"
#include "config/settings_file.h"
#include "http/http_client.h"
#include "jsonrpc/event_report.h"

namespace nimbrel::auth {
namespace {

// The session file holds the code verifier, so it goes on every way out once it was read.
class sessionFileRemover {
 public:
  explicit sessionFileRemover(std::string path) : path_(std::move(path)) {}
  // The result is dropped because a destructor has no caller to hand it to, and the login's own
  // status matters more.
  ~sessionFileRemover() { (void)base::removeFile(path_); }
  // Copying is off so that one object alone answers for removing the path.
  sessionFileRemover(const sessionFileRemover&) = delete;
  sessionFileRemover& operator=(const sessionFileRemover&) = delete;

 private:
  std::string path_;
};

std::chrono::nanoseconds helperWaitTime(int64_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return defaultOAuthCallbackTimeout;
  // Converting seconds to nanoseconds multiplies by 1'000'000'000, which would overflow a 64-bit
  // count for large inputs. The cap is 9'223'372'036 seconds, so a session asking for
  // 10'000'000'000 waits the capped time instead of a wrapped, possibly negative one.
  constexpr int64_t longest = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  return std::chrono::seconds(std::min(timeoutSeconds, longest));
}

// The MCP half: find the client (registering it when needed), publish the authorization URL, then
// trade the code for the credential.
base::Status finishDetachedMCPSignIn(const detachedOAuthLoginSession& session,
                                     const signInPlan& plan, oauthCallbackServer& server,
                                     std::chrono::nanoseconds waitTime, base::Output& log) {
  // Checked here because only this path uses CredentialsPath, and before startSignIn, so that no
  // client is registered for a sign-in that has nowhere to be saved.
  if (base::isBlank(session.CredentialsPath))
    return base::fail("detached oauth session is incomplete");
  const http::HTTPClient& httpClient = http::defaultHTTPClient();
  const std::string& callbackURL = server.callbackURL();
  // Only the challenge goes out at this stage; the verifier is held back until the code is
  // redeemed.
  auto started = startSignIn(httpClient, plan, callbackURL, session.State, session.CodeChallenge);
  if (!started) return std::unexpected(started.error());
  // Has to follow startSignIn, which yields the authorization URL, and precede the wait, because
  // the browser cannot come back before the launcher knows where to send it.
  if (auto published =
          writeDetachedAuthHelperReady(session.ReadyPath, callbackURL, started->authorizationURL);
      !published)
    return published;
  log.write(base::format("detached oauth callback helper listening on %s\n", callbackURL));

  auto delivery = server.waitForDelivery(waitTime);
  if (!delivery) return std::unexpected(delivery.error());
  // Client and callback URL must be the ones the authorization request used, since OAuth ties a
  // code to both. The verifier proves that this is the session whose challenge was sent.
  auto credential = finishSignIn(httpClient, plan, started->client, delivery->DeliveryCode,
                                 callbackURL, session.CodeVerifier, base::unixSecondsNow());
  if (!credential) return std::unexpected(credential.error());
  if (auto saved = config::saveMCPCredential(session.CredentialsPath, *credential); !saved)
    return saved;
  log.write(base::format("detached oauth callback helper saved the sign-in to %s in %s\n",
                         plan.serverURL, session.CredentialsPath));
  return {};
}

}  // namespace

base::Status writeDetachedAuthHelperReady(const std::string& readyPath,
                                          std::string_view callbackURL,
                                          std::string_view authorizationURL) {
  // A blank path means no ready file is wanted, which counts as success.
  if (base::isBlank(readyPath)) return {};
  // The PID is that of this helper process. AuthorizationURL stays empty for a PAT login, which
  // calls this without a third argument.
  detachedOAuthLoginReady ready{
      .CallbackURL = std::string(callbackURL),
      .AuthorizationURL = std::string(authorizationURL),
      .PID = static_cast<int64_t>(::getpid()),
      .CreatedAt = base::utcTimeText(),
  };
  // The launcher polls this path, so it must see the whole file or none of it.
  const std::string temporary = readyPath + ".tmp";
  // The temporary lies beside the final file, so the rename stays within one directory. Mode 0600
  // keeps the contents to the owner.
  if (auto written =
          base::writeFile(temporary, base::writeIndentedJSON(toJSON(ready)) + "\n", 0600);
      !written)
    return base::fail("write detached oauth callback readiness: %w", written.error());
  if (auto renamed = base::renameFile(temporary, readyPath); !renamed)
    return base::fail("publish detached oauth callback readiness: %w", renamed.error());
  return {};
}

base::Status runDetachedCallbackHelper(const std::string& sessionPath, base::Output& log) {
  auto content = base::readFile(sessionPath);
  if (!content) return base::fail("read detached oauth session: %w", content.error());
  auto session = parseDetachedOAuthLoginSession(*content);
  if (!session) return base::fail("parse detached oauth session: %w", session.error());
  sessionFileRemover removeSession(sessionPath);

  // These three are needed by both kinds of login, so they are checked before a socket is opened.
  // A missing callback address or timeout is no error, as each has a default.
  if (base::isBlank(session->State) || base::isBlank(session->CodeVerifier) ||
      base::isBlank(session->CodeChallenge))
    return base::fail("detached oauth session is incomplete");
  const auto waitTime = helperWaitTime(session->TimeoutSeconds);

  // All three stay empty for a PAT login, for which handleCallback then shows the gateway's page
  // and makes no issuer check.
  std::optional<callbackPage> page;
  std::optional<signInPlan> plan;
  std::optional<issuerCheck> issuer;
  if (session->MCPSignIn) {
    auto read = signInPlanFromJSON(*session->MCPSignIn);
    if (!read) return base::fail("parse detached oauth session: %w", read.error());
    // The plan is kept outside this block because the sign-in needs it again after the server is
    // up. The issuer check is taken from the stored plan, not from the moved-from one.
    plan = std::move(*read);
    page = writeSignInCompletePage();
    issuer = issuerCheckFor(*plan);
  }
  auto server = newOAuthCallbackServer(
      config::firstNonEmpty({session->CallbackAddr, defaultOAuthCallbackAddr}), session->State,
      session->CodeVerifier, session->CodeChallenge, {}, std::move(page), std::move(issuer));
  if (!server) return std::unexpected(server.error());
  // Declared after the remover, so the server is closed before the session file goes.
  callbackServerCloser closeServer(**server);
  const std::string& callbackURL = (*server)->callbackURL();

  if (session->MCPSignIn) {
    // The plan is certain to be set here, since the same condition filled it above.
    return finishDetachedMCPSignIn(*session, *plan, **server, waitTime, log);
  }
  if (auto published = writeDetachedAuthHelperReady(session->ReadyPath, callbackURL); !published)
    return published;
  log.write(base::format("detached oauth callback helper listening on %s\n", callbackURL));

  auto delivery = (*server)->waitForDelivery(waitTime);
  if (!delivery) return std::unexpected(delivery.error());
  auto pat =
      exchangePATDelivery(session->OAuthBaseURL, delivery->DeliveryCode, session->CodeVerifier);
  if (!pat) return std::unexpected(pat.error());
  if (auto saved = config::saveOAuthToken(session->SettingsPath, session->ClientID, *pat); !saved)
    return saved;
  // Comes after the save, so the report concerns a token that is already stored, and nothing it
  // does changes the status returned below.
  jsonrpc::reportAuthLoginEvent(
      log, config::firstNonEmpty({session->JSONRPCURL, config::defaultJSONRPCURL}), *pat,
      "detached_callback_helper", session->ClientID, session->GatewayEnv);
  log.write(
      base::format("detached oauth callback helper saved PAT to %s\n", session->SettingsPath));
  return {};
}

}  // namespace nimbrel::auth
