// auth login, status and logout with --protocol mcp: OAuth sign-in to a standard MCP server.
#include "cli/mcp_auth_commands.h"

#include <chrono>
#include <string>

#include "auth/callback_server.h"
#include "auth/detached_launcher.h"
#include "auth/login_session.h"
#include "auth/mcp_token_requests.h"
#include "auth/open_browser.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cli/auth_login_command.h"
#include "cli/documents.h"
#include "cli/named_server.h"
#include "config/credentials_file.h"
#include "config/endpoints.h"
#include "http/http_client.h"
#include "http/url.h"
#include "mcp/resource_url.h"
#include "mcp/sign_in_plan.h"

namespace nimbrel::cli {
namespace {

// A credential without scopes gives an empty array, so readers of the document find a list either
// way.
base::JSONValue scopeList(const std::vector<std::string>& scopes) {
  base::JSONArray out;
  for (const auto& scope : scopes) out.emplace_back(scope);
  return out;
}

// Zero or less stands for an unknown expiry and becomes null. entrySummary applies the same rule,
// so such an entry is not reported as expired.
base::JSONValue expiryText(long long expiresAt) {
  if (expiresAt <= 0) return nullptr;
  return base::utcTimeText(expiresAt);
}

// The credentials path is derived from the settings path, so --file moves both. Status and logout
// use this helper, and login takes the same two steps itself because it also needs the settings
// path.
std::string credentialsPathOf(const commandLine& cl) {
  return config::credentialsPathForSettings(config::resolveAuthSettingsPath(getFlag(cl, "file")));
}

// The server named by --server (or NIMBREL_SERVER), --jsonrpc-url or NIMBREL_JSONRPC_URL,
// canonical; "" when none is set.
base::Result<std::string> namedServer(const commandLine& cl) {
  // Refused before any other source is looked at, so --stdio fails login, status and logout alike,
  // even beside a valid --server.
  if (hasFlag(cl, "stdio")) {
    return base::fail("--stdio names a local server, which takes no sign-in");
  }
  // The hasFlag test catches a --server given without a usable name. Without it, that mistake
  // would fall through to the URL and could act on a different server.
  if (std::string name = serverNameOf(cl); !name.empty() || hasFlag(cl, "server")) {
    // Needs the --server flag itself, so a name that came from the environment does not raise this
    // error.
    if (hasFlag(cl, "server") && hasFlag(cl, "jsonrpc-url")) {
      return base::fail("--server and --jsonrpc-url name two servers; give one");
    }
    if (name.empty()) return base::fail("--server needs a server name");
    auto entry = findNamedServer(cl, name);
    if (!entry) return std::unexpected(entry.error());
    if (entry->transport == config::serverTransport::stdio) {
      return base::fail("server %q in %s is a local stdio server; it takes no sign-in", name,
                        entry->file);
    }
    return mcp::canonicalResourceURL(entry->url);
  }
  // The flag comes before the environment, and it is trimmed first so that a blank flag counts as
  // not given.
  std::string given = config::firstNonEmpty(
      {base::trim(getFlag(cl, "jsonrpc-url")), config::envValue("NIMBREL_JSONRPC_URL")});
  // Empty is a valid answer here, not an error: status takes it as a request to list every stored
  // server, while requiredServer turns it into a failure for login and logout.
  if (given.empty()) return given;
  return mcp::canonicalResourceURL(given);
}

// Adds only the rule that a server must be named. Errors from namedServer pass through unchanged,
// and `command` is there to put login or logout into the message.
base::Result<std::string> requiredServer(const commandLine& cl, std::string_view command) {
  auto server = namedServer(cl);
  if (server && server->empty()) {
    return base::fail(
        "auth %s --protocol mcp needs the MCP server's URL: give --jsonrpc-url or set "
        "NIMBREL_JSONRPC_URL",
        command);
  }
  return server;
}

// What status reports of one entry; never a token or secret.
base::JSONObject entrySummary(const config::mcpCredential& credential, long long now) {
  base::JSONValue registration = nullptr;
  if (!credential.clientRegistration.empty()) registration = credential.clientRegistration;
  return base::JSONObject{
      {"authorization_server", credential.authorizationServer},
      {"client_registration", std::move(registration)},
      {"client_secret_stored", !credential.clientSecret.empty()},
      {"expired", credential.expiresAt > 0 && credential.expiresAt <= now},
      {"expires_at", expiryText(credential.expiresAt)},
      {"renewable", !credential.refreshToken.empty()},
      {"scopes", scopeList(credential.scopes)},
      {"server_url", credential.serverURL},
  };
}

// The client secret of a pre-registered client: --client-secret-file, else
// NIMBREL_MCP_CLIENT_SECRET. Never a flag's value, which any local user could read in `ps`.
base::Result<std::string> clientSecretOf(const commandLine& cl, bool haveClientID) {
  if (hasFlag(cl, "client-secret-file")) {
    std::string path = base::trim(getFlag(cl, "client-secret-file"));
    if (path.empty()) return base::fail("--client-secret-file needs a path");
    if (!haveClientID) return base::fail("--client-secret-file needs --client-id");
    auto content = base::readFile(config::expandUserPath(path));
    if (!content)
      return base::fail("failed to read client secret file %s: %w", path, content.error());
    std::string secret = base::trim(*content);
    if (secret.empty()) return base::fail("client secret file %s is empty", path);
    return secret;
  }
  // The variable may be set for another server's login; it counts only beside --client-id.
  if (!haveClientID) return std::string();
  return base::trim(config::envValue("NIMBREL_MCP_CLIENT_SECRET"));
}

base::Result<std::string> clientMetadataURLOf(const commandLine& cl) {
  if (!hasFlag(cl, "client-metadata-url")) return std::string();
  std::string url = base::trim(getFlag(cl, "client-metadata-url"));
  if (url.empty()) return base::fail("--client-metadata-url needs the URL of the document");
  if (auto secure = mcp::requireSecureURL("--client-metadata-url", url); !secure) {
    return std::unexpected(secure.error());
  }
  // A client ID metadata document's URL must have a path (MCP authorization, 2025-11-25).
  auto parsed = http::parseURL(url);
  if (!parsed || parsed->hasFragment || parsed->path.empty() || parsed->path == "/") {
    return base::fail(
        "--client-metadata-url %q must name a document: a URL with a path and no "
        "fragment",
        url);
  }
  return url;
}

base::Result<mcp::signInChoices> signInChoicesOf(const commandLine& cl) {
  mcp::signInChoices choices;
  choices.clientID = base::trim(getFlag(cl, "client-id"));
  auto secret = clientSecretOf(cl, !choices.clientID.empty());
  if (!secret) return std::unexpected(secret.error());
  choices.clientSecret = std::move(*secret);
  auto metadataURL = clientMetadataURLOf(cl);
  if (!metadataURL) return std::unexpected(metadataURL.error());
  choices.clientMetadataURL = std::move(*metadataURL);
  if (hasFlag(cl, "scope")) {
    choices.scopes = auth::splitScopes(getFlag(cl, "scope"));
    if (choices.scopes.empty()) return base::fail("--scope needs one or more scopes");
  }
  return choices;
}

// Hands the session values, the plan and both paths to a helper process and returns without
// waiting for the browser. Success here means that the helper was started, so the document has no
// "logged_in" member; auth status tells later whether the sign-in went through.
base::Status signInDetached(const auth::signInPlan& plan, const callbackWait& wait,
                            const std::string& settingsPath, const std::string& credentialsPath,
                            bool open, const base::Streams& io) {
  auto session = auth::newOAuthLoginSession();
  if (!session) return std::unexpected(session.error());
  // Designated initializers must follow the order in which detachedLoginRequest declares its
  // members, so a new one has to go in its declared place.
  auth::detachedLoginRequest request{
      .settingsPath = settingsPath,
      .state = session->state,
      .codeVerifier = session->codeVerifier,
      .codeChallenge = session->codeChallenge,
      .callbackAddr = wait.callbackAddr,
      .timeout = wait.timeout,
      .open = open,
      .mcpSignIn = plan,
      .credentialsPath = credentialsPath,
  };
  auto started = auth::startDetachedAuthLogin(request);
  if (!started) return std::unexpected(started.error());
  if (open) {
    if (auto opened = auth::openBrowser(started->portalURL); !opened)
      io.err.write(base::format("Could not open browser automatically: %v\n", opened.error()));
  }
  io.err.write(base::format("Please visit the following URL to sign in to %s:\n%s\n",
                            plan.serverURL, started->portalURL));
  // The suggested status command repeats the server URL, so it asks about this sign-in rather than
  // listing every stored server.
  io.err.write(base::format(
      "Detached OAuth callback helper started with pid %d, listening on %s, timeout %s. Run "
      "`nimbrel-cli auth status --protocol mcp --jsonrpc-url %s` after browser authorization "
      "completes.\n",
      static_cast<long long>(started->helperPID), started->callbackURL, wait.timeout,
      plan.serverURL));
  printResultDocument(io.out, successDocument(base::JSONObject{
                                  {"authorization_url", started->portalURL},
                                  {"callback_url", started->callbackURL},
                                  {"credentials_path", credentialsPath},
                                  {"helper_pid", base::jsonInteger(started->helperPID)},
                                  {"log_path", started->logPath},
                                  {"server_url", plan.serverURL},
                                  {"timeout_seconds", base::jsonInteger(started->timeoutSeconds)},
                              }));
  return {};
}

}  // namespace

base::Result<config::mcpCredential> signInWithBrowser(const auth::signInPlan& plan,
                                                      const callbackWait& wait,
                                                      const std::string& credentialsPath, bool open,
                                                      const base::Streams& io) {
  auto session = auth::newOAuthLoginSession();
  if (!session) return std::unexpected(session.error());
  auto created = auth::newOAuthCallbackServer(
      wait.callbackAddr, session->state, session->codeVerifier, session->codeChallenge, {},
      auth::writeSignInCompletePage(), auth::issuerCheckFor(plan));
  if (!created) return std::unexpected(created.error());
  std::unique_ptr<auth::oauthCallbackServer> server = std::move(*created);
  auth::callbackServerCloser closeOnExit(*server);

  const http::HTTPClient& httpClient = http::defaultHTTPClient();
  const std::string& redirectURI = server->callbackURL();
  auto started =
      auth::startSignIn(httpClient, plan, redirectURI, session->state, session->codeChallenge);
  if (!started) return std::unexpected(started.error());

  io.err.write(base::format("Please visit the following URL to sign in to %s:\n%s\n",
                            plan.serverURL, started->authorizationURL));
  io.err.write(base::format("Waiting for browser callback, timeout %s.\n", wait.timeout));
  if (open) {
    if (auto opened = auth::openBrowser(started->authorizationURL); !opened) {
      io.err.write(base::format("Could not open browser automatically: %v\n", opened.error()));
    }
  }

  auto delivery = server->waitForDelivery(wait.timeout);
  if (!delivery) return std::unexpected(delivery.error());
  auto credential = auth::finishSignIn(httpClient, plan, started->client, delivery->DeliveryCode,
                                       redirectURI, session->codeVerifier, base::unixSecondsNow());
  if (!credential) return std::unexpected(credential.error());
  if (auto saved = config::saveMCPCredential(credentialsPath, *credential); !saved) {
    return std::unexpected(saved.error());
  }
  return credential;
}

base::Result<auth::signInPlan> planMCPSignIn(std::string_view serverURL,
                                             const mcp::signInChoices& choices,
                                             const std::string& credentialsPath) {
  // An unreadable credentials file only costs the reuse; saving says what is wrong with it.
  std::optional<config::mcpCredential> stored;
  if (auto canonical = mcp::canonicalResourceURL(serverURL)) {
    if (auto loaded = config::loadMCPCredential(credentialsPath, *canonical)) stored = *loaded;
  }
  return mcp::planSignIn(http::defaultHTTPClient(), serverURL, choices,
                         stored ? &*stored : nullptr);
}

base::Status runMCPAuthLogin(const commandLine& cl, const base::Streams& io) {
  auto server = requiredServer(cl, "login");
  if (!server) return std::unexpected(server.error());
  auto wait = resolveCallbackWait(cl);
  if (!wait) return std::unexpected(wait.error());
  auto choices = signInChoicesOf(cl);
  if (!choices) return std::unexpected(choices.error());
  std::string settingsPath = config::resolveAuthSettingsPath(getFlag(cl, "file"));
  std::string credentialsPath = config::credentialsPathForSettings(settingsPath);
  auto plan = planMCPSignIn(*server, *choices, credentialsPath);
  if (!plan) return base::fail("sign in to %s: %w", *server, plan.error());
  if (hasFlag(cl, "detach")) {
    return signInDetached(*plan, *wait, settingsPath, credentialsPath, hasFlag(cl, "open"), io);
  }
  auto credential = signInWithBrowser(*plan, *wait, credentialsPath, hasFlag(cl, "open"), io);
  if (!credential) return base::fail("sign in to %s: %w", plan->serverURL, credential.error());
  base::JSONObject data = entrySummary(*credential, base::unixSecondsNow());
  data.erase("expired");
  data["credentials_path"] = credentialsPath;
  data["logged_in"] = true;
  printResultDocument(io.out, successDocument(std::move(data)));
  return {};
}

base::Status runMCPAuthStatus(const commandLine& cl, const base::Streams& io) {
  auto server = namedServer(cl);
  if (!server) return std::unexpected(server.error());
  std::string credentialsPath = credentialsPathOf(cl);
  // Read once, so that all listed entries are judged against the same moment.
  const long long now = base::unixSecondsNow();
  if (server->empty()) {
    auto entries = config::loadMCPCredentials(credentialsPath);
    if (!entries) return base::fail("failed to read auth status: %w", entries.error());
    base::JSONArray servers;
    // With nothing stored, "servers" is an empty array and the command still succeeds.
    for (const auto& entry : *entries) servers.emplace_back(entrySummary(entry, now));
    printResultDocument(io.out, successDocument(base::JSONObject{
                                    {"credentials_path", credentialsPath},
                                    {"servers", std::move(servers)},
                                }));
    return {};
  }
  // Two layers to keep apart: the outer one says whether the file could be read, the inner one
  // whether it holds an entry for this server. Having no entry is an answer, not a failure, and
  // gives just the URL, the path and "logged_in": false.
  auto entry = config::loadMCPCredential(credentialsPath, *server);
  if (!entry) return base::fail("failed to read auth status: %w", entry.error());
  base::JSONObject data;
  if (*entry) {
    data = entrySummary(**entry, now);
  } else {
    data["server_url"] = *server;
  }
  data["credentials_path"] = credentialsPath;
  // Says that an entry exists, not that it still works: an outdated one shows "logged_in": true
  // beside "expired": true.
  data["logged_in"] = entry->has_value();
  printResultDocument(io.out, successDocument(std::move(data)));
  return {};
}

// Needs a named server, so one call cannot drop every stored sign-in the way status can list them.
base::Status runMCPAuthLogout(const commandLine& cl, const base::Streams& io) {
  auto server = requiredServer(cl, "logout");
  if (!server) return std::unexpected(server.error());
  std::string credentialsPath = credentialsPathOf(cl);
  auto removed = config::removeMCPCredential(credentialsPath, *server);
  if (!removed) return base::fail("failed to logout: %w", removed.error());
  // "removed" passes on what removeMCPCredential returned, while "logged_in" is false whatever
  // that was.
  printResultDocument(io.out, successDocument(base::JSONObject{
                                  {"credentials_path", credentialsPath},
                                  {"logged_in", false},
                                  {"removed", *removed},
                                  {"server_url", *server},
                              }));
  return {};
}

}  // namespace nimbrel::cli
