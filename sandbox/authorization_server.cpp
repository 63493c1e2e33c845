/*
 * Plays an OAuth authorization server inside a test HTTP server, with options that switch its
 * discovery, registration, client authentication and issuer behaviour. A login travels as one
 * Grant: authorize parks it in pending_ until decide answers it, or skips that with autoApprove,
 * then issueCode files it under a code and token trades that for an access and a refresh token.
 * Resource handlers ask challengeFor and insufficientScopeChallenge whether a request's token will
 * do, and an empty string means yes. The tables of clients, pending requests, codes and tokens
 * share mutex_, which is released before calling a helper that locks it itself.
 */
#include "authorization_server.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "client_metadata_document.h"
#include "crypto.h"

namespace nimbrel::sandbox {
namespace {

using Clock = std::chrono::steady_clock;
// Used twice in a login: the user has five minutes to answer the approval page, and the code
// issued then gets five fresh minutes of its own.
constexpr std::chrono::minutes kCodeLife{5};

void sendJSON(httplib::Response& res, int status, const base::JSONValue& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(base::writeCompactJSON(value), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& error,
               const std::string& description) {
  sendJSON(res, status, base::JSONObject{{"error", error}, {"error_description", description}});
}

// The title is escaped here, but the body goes in as markup, so callers must escape any request
// text they put in it.
void sendPage(httplib::Response& res, int status, const std::string& title,
              const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                      base::htmlEscape(title) + "</title></head><body><h1>" +
                      base::htmlEscape(title) + "</h1>" + body + "</body></html>\n",
                  "text/html; charset=utf-8");
}

// After the POST from an approval button, browsers follow a 302 with a GET, which is what the
// client's callback expects.
void redirect(httplib::Response& res, const std::string& uri,
              const std::vector<std::pair<std::string, std::string>>& pairs) {
  res.set_header("Cache-Control", "no-store");
  res.set_redirect(withQuery(uri, pairs), 302);
}

// Basic credentials (RFC 6749 §2.3.1), form-decoded; empty when absent or malformed.
std::pair<std::string, std::string> basicCredentials(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  if (!base::startsWith(base::toLowerASCII(header), "basic ")) return {};
  // Base64 yields 3 bytes for 4 letters, so the header's own length is always room enough for the
  // decoder.
  std::string decoded;
  decoded.resize(header.size());
  // The offset 6 skips "basic ". The decoder counts padding as zero bytes, which the loop below
  // strips: "YTo=" gives 3 bytes, "a:" and a NUL, and ends as the ID "a" with an empty secret.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(header.data() + 6),
                          static_cast<int>(header.size() - 6));
  if (n < 0) return {};
  decoded.resize(static_cast<std::size_t>(n));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  // The first colon separates the two, since a colon inside a form-encoded ID arrives as %3A.
  // Decoding must therefore come after the split.
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return {};
  return {httplib::detail::decode_url(decoded.substr(0, colon), true),
          httplib::detail::decode_url(decoded.substr(colon + 1), true)};
}

}  // namespace

std::string requestOrigin(const httplib::Request& req) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (req.ssl != nullptr) return "https://" + req.get_header_value("Host");
#endif
  return "http://" + req.get_header_value("Host");
}

AuthorizationServer::AuthorizationServer(AuthorizationOptions options)
    : options_(std::move(options)) {
  for (const StaticClient& known : options_.staticClients) {
    // Preconfigured clients carry no redirect list; anyLoopback makes knowsRedirect accept any
    // loopback callback for them instead.
    clients_[known.id] = Client{.secret = known.secret, .anyLoopback = true};
  }
}

// Path prefix shared by the routes, the issuer and the approval forms. It is empty outside
// ProtectedResource discovery, which puts the endpoints at the root of the origin.
std::string AuthorizationServer::endpointBase() const {
  return options_.discovery == Discovery::ProtectedResource ? issuerPath : "";
}

std::string AuthorizationServer::issuerFor(std::string_view origin) const {
  return std::string(origin) + endpointBase();
}

// Tells whether a path belongs to this server rather than to a resource on the same origin. With
// ProtectedResource discovery that is just what lies below issuerPath.
bool AuthorizationServer::ownsPath(std::string_view path) const {
  if (options_.discovery == Discovery::ProtectedResource) {
    return path.starts_with(std::string(issuerPath) + "/");
  }
  for (std::string_view endpoint : {"/authorize", "/token", "/register"}) {
    // The equality test comes first, so the index is reached only when the path is longer than the
    // endpoint. "/token/x" matches, while "/tokens" does not, because its character 6 is 's'.
    if (path == endpoint || (path.starts_with(endpoint) && path[endpoint.size()] == '/')) {
      return true;
    }
  }
  return path.starts_with("/.well-known/");
}

// Empty when no such document is published; the challenge builders then leave the
// resource_metadata parameter out.
std::string AuthorizationServer::resourceMetadataURL(const std::string& origin,
                                                     const std::string& path) const {
  if (options_.discovery != Discovery::ProtectedResource) return "";
  return origin + "/.well-known/oauth-protected-resource" + path;
}

base::JSONArray AuthorizationServer::supportedScopes() const {
  base::JSONArray scopes{"tools"};
  // A step-up scope of "tools" would otherwise be listed twice.
  if (!options_.stepUpScope.empty() && options_.stepUpScope != "tools") {
    scopes.push_back(options_.stepUpScope);
  }
  return scopes;
}

// The handlers capture this, so the object must outlive the server's use of them and must not be
// moved after this call.
void AuthorizationServer::install(httplib::Server& server) {
  auto bind =
      [this](void (AuthorizationServer::*handler)(const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
          (this->*handler)(req, res);
        };
      };
  std::string base = endpointBase();
  // In Defaults20250326 mode there is no metadata to find, so a client has to fall back on the
  // default paths /authorize, /token and /register.
  if (options_.discovery != Discovery::Defaults20250326) {
    // RFC 8414 puts the well-known segment between the host and the issuer's path, hence the base
    // at the end here and at the front of the other routes.
    server.Get("/.well-known/oauth-authorization-server" + base,
               bind(&AuthorizationServer::metadata));
  }
  if (options_.registration) {
    server.Post(base + "/register", bind(&AuthorizationServer::registerClient));
  }
  server.Get(base + "/authorize", bind(&AuthorizationServer::authorize));
  server.Post(base + "/authorize/approve",
              [this](const httplib::Request& q, httplib::Response& s) { decide(q, s, true); });
  server.Post(base + "/authorize/deny",
              [this](const httplib::Request& q, httplib::Response& s) { decide(q, s, false); });
  server.Post(base + "/token", bind(&AuthorizationServer::token));
}

void AuthorizationServer::metadata(const httplib::Request& req, httplib::Response& res) {
  std::string issuer = issuerFor(requestOrigin(req));
  base::JSONArray methods{"none", "client_secret_post", "client_secret_basic"};
  // A configured list replaces the defaults entirely, and token enforces the same list.
  if (!options_.authMethods.empty()) {
    methods.assign(options_.authMethods.begin(), options_.authMethods.end());
  }
  base::JSONObject document{
      {"issuer", issuer},
      {"authorization_endpoint", issuer + "/authorize"},
      {"token_endpoint", issuer + "/token"},
      {"response_types_supported", base::JSONArray{"code"}},
      {"grant_types_supported", base::JSONArray{"authorization_code", "refresh_token"}},
      {"code_challenge_methods_supported", base::JSONArray{"S256"}},
      {"token_endpoint_auth_methods_supported", std::move(methods)},
      {"scopes_supported", supportedScopes()},
  };
  if (options_.registration) document["registration_endpoint"] = issuer + "/register";
  if (options_.iss != IssParameter::Unsupported) {
    document["authorization_response_iss_parameter_supported"] = true;
  }
  if (options_.clientMetadataDocuments) document["client_id_metadata_document_supported"] = true;
  sendJSON(res, 200, document);
}

// Dynamic registration: checks every redirect URI before storing anything, so one bad entry
// rejects the whole request and leaves no client behind.
void AuthorizationServer::registerClient(const httplib::Request& req, httplib::Response& res) {
  auto body = base::parseJSON(req.body);
  // A body that does not parse also ends as a null pointer, so the check below covers it and body
  // may be dereferenced freely afterwards.
  const base::JSONValue* uris = body ? body->find("redirect_uris") : nullptr;
  if (uris == nullptr || !uris->resolved().isArray() || uris->resolved().asArray().empty()) {
    sendError(res, 400, "invalid_redirect_uri", "redirect_uris must be a non-empty array");
    return;
  }
  Client client;
  for (const base::JSONValue& uri : uris->resolved().asArray()) {
    if (!uri.resolved().isString() || !isLoopbackCallback(uri.resolved().asString())) {
      sendError(res, 400, "invalid_redirect_uri", "only loopback http redirect URIs are allowed");
      return;
    }
    client.redirectURIs.push_back(uri.resolved().asString());
  }
  const std::string* method = body->findString("token_endpoint_auth_method");
  // A client that names no method gets no secret unless issueSecrets is set. Its stored secret
  // stays empty, which token later matches against an absent client_secret.
  bool confidential = options_.issueSecrets || (method != nullptr && *method != "none");
  if (confidential) client.secret = randomToken(24);
  std::string id = "client-" + randomToken(12);

  base::JSONObject reply{
      {"client_id", id},
      {"redirect_uris", uris->resolved()},
      {"grant_types", base::JSONArray{"authorization_code", "refresh_token"}},
  };
  // With a fixed list of methods the reply leaves the client to pick one from the metadata.
  if (options_.authMethods.empty()) {
    reply["token_endpoint_auth_method"] = confidential ? "client_secret_post" : "none";
  }
  // The secret has to be copied into the reply before the client is moved into the table.
  if (confidential) reply["client_secret"] = client.secret;
  {
    std::lock_guard lock(mutex_);
    clients_[id] = std::move(client);
  }
  sendJSON(res, 201, reply);
}

// The order of checks matters: first the client and its redirect address, whose failures are shown
// as a page, then the remaining parameters, whose failures are sent to that address.
void AuthorizationServer::authorize(const httplib::Request& req, httplib::Response& res) {
  Grant grant{
      .clientID = req.get_param_value("client_id"),
      .redirectURI = req.get_param_value("redirect_uri"),
      .challenge = req.get_param_value("code_challenge"),
      .state = req.get_param_value("state"),
      .resource = req.get_param_value("resource"),
      .scope = req.get_param_value("scope"),
  };
  if (options_.clientMetadataDocuments && namesMetadataDocument(grant.clientID)) {
    // Fetched before taking the lock, so a slow document does not hold up other requests. It is
    // read anew at each authorization, and a failed fetch also drops the entry left by an earlier
    // one, after which token refuses that client as well.
    auto listed = fetchClientMetadataDocument(grant.clientID);
    std::lock_guard lock(mutex_);
    if (!listed) {
      clients_.erase(grant.clientID);
      sendPage(res, 400, "Unknown client",
               "<p>" + base::htmlEscape(listed.error().message()) + "</p>");
      return;
    }
    clients_[grant.clientID] = Client{.redirectURIs = *std::move(listed), .fromDocument = true};
  }
  // Never redirect to an address the client did not register, not even with an error.
  if (!knowsRedirect(grant.clientID, grant.redirectURI)) {
    sendPage(res, 400, "Unknown client",
             "<p>client_id is not registered with this redirect_uri.</p>");
    return;
  }
  std::string problem;
  // The first problem found is the one reported. A request without code_challenge and without
  // state gets the PKCE message.
  if (req.get_param_value("response_type") != "code") {
    problem = "response_type must be code";
  } else if (grant.challenge.empty() || req.get_param_value("code_challenge_method") != "S256") {
    problem = "PKCE with S256 is required";
  } else if (grant.state.empty()) {
    problem = "state is required";
  } else if (grant.resource.empty()) {
    problem = "resource is required";
  }
  if (!problem.empty()) {
    redirectBack(
        req, res, grant.redirectURI,
        {{"error", "invalid_request"}, {"error_description", problem}, {"state", grant.state}});
    return;
  }
  if (options_.autoApprove) {
    issueCode(req, grant, res);
    return;
  }
  std::string id = randomToken(16);
  // Left unescaped because sendPage escapes the title; the text below goes into the body and is
  // escaped piece by piece.
  std::string title = "Sign in to " + grant.resource;
  std::string text = "<p>The application <strong>" + base::htmlEscape(grant.clientID) +
                     "</strong> asks for access to <code>" + base::htmlEscape(grant.resource) +
                     "</code> with scopes <code>" + base::htmlEscape(grant.scope) + "</code>.</p>";
  {
    std::lock_guard lock(mutex_);
    // Stamped when the page is made. The random id is the key that the hidden form field brings
    // back to decide.
    grant.expires = Clock::now() + kCodeLife;
    pending_[id] = std::move(grant);
  }
  auto button = [&](const char* action, const char* label) {
    return "<form method=\"post\" action=\"" + endpointBase() + "/authorize/" + action +
           "\"><input type=\"hidden\" name=\"request\" value=\"" + id +
           "\"><button type=\"submit\" id=\"" + action + "\">" + label + "</button></form>";
  };
  sendPage(res, 200, title, text + button("approve", "Approve") + button("deny", "Deny"));
}

// Answers a parked request once: the entry leaves pending_ under the lock, so a second click on
// either button gets the error page instead of another code.
void AuthorizationServer::decide(const httplib::Request& req, httplib::Response& res,
                                 bool approved) {
  Grant grant;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(req.get_param_value("request"));
    if (it == pending_.end() || it->second.expires < Clock::now()) {
      // Expired entries are removed here, when somebody tries to use them; no timer clears them.
      if (it != pending_.end()) pending_.erase(it);
      sendPage(res, 400, "Unknown request",
               "<p>This request is unknown, has expired or was already answered.</p>");
      return;
    }
    grant = std::move(it->second);
    pending_.erase(it);
  }
  if (approved) {
    // The lock is already released here, as issueCode takes it itself.
    issueCode(req, grant, res);
  } else {
    redirectBack(req, res, grant.redirectURI,
                 {{"error", "access_denied"},
                  {"error_description", "The user denied access"},
                  {"state", grant.state}});
  }
}

bool AuthorizationServer::knowsRedirect(const std::string& clientID,
                                        const std::string& redirectURI) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(clientID);
  if (it == clients_.end()) return false;
  const Client& client = it->second;
  if (client.anyLoopback) return isLoopbackCallback(redirectURI);
  return std::ranges::any_of(client.redirectURIs, [&](const std::string& listed) {
    // Clients known from a metadata document are compared by sameRedirectURI, while registered
    // ones must repeat a listed URI character for character.
    return client.fromDocument ? sameRedirectURI(listed, redirectURI) : listed == redirectURI;
  });
}

// Both success and error redirects pass through here, so the iss setting applies to each of them.
void AuthorizationServer::redirectBack(const httplib::Request& req, httplib::Response& res,
                                       const std::string& uri,
                                       std::vector<std::pair<std::string, std::string>> pairs) {
  std::string issuer = issuerFor(requestOrigin(req));
  if (options_.iss == IssParameter::Right) pairs.emplace_back("iss", issuer);
  // A deliberately false issuer: a client that compares iss with the issuer it started from should
  // reject this response.
  if (options_.iss == IssParameter::Wrong) pairs.emplace_back("iss", issuer + "-evil");
  redirect(res, uri, pairs);
}

void AuthorizationServer::issueCode(const httplib::Request& req, const Grant& grant,
                                    httplib::Response& res) {
  std::string code = randomToken(24);
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the challenge, redirect URI, client and resource, which token checks when the
    // code comes back; only the expiry is renewed.
    Grant stored = grant;
    stored.expires = Clock::now() + kCodeLife;
    codes_[code] = std::move(stored);
  }
  redirectBack(req, res, grant.redirectURI, {{"code", code}, {"state", grant.state}});
}

void AuthorizationServer::issueTokens(const Grant& grant, httplib::Response& res) {
  std::string access = "sbx-at-" + randomToken(24);
  std::string refresh = "sbx-rt-" + randomToken(24);
  {
    std::lock_guard lock(mutex_);
    Grant stored = grant;
    // Both tables get this expiry, but token tests it for codes alone. A refresh token thus
    // outlives its access token and lasts until it is used or revoked.
    stored.expires = Clock::now() + options_.accessTokenLife;
    accessTokens_[access] = stored;
    refreshTokens_[refresh] = stored;
  }
  base::JSONObject reply{
      {"access_token", access},
      {"token_type", "Bearer"},
      {"expires_in", base::jsonInteger(options_.accessTokenLife.count())},
      {"refresh_token", refresh},
  };
  // Left out when the authorization request named no scope, rather than sent as an empty string.
  if (!grant.scope.empty()) reply["scope"] = grant.scope;
  sendJSON(res, 200, reply);
}

// Authenticates the client, takes the grant out of its table, checks what the request must prove
// about it and then issues a new pair of tokens. A refresh therefore rotates the refresh token
// too.
void AuthorizationServer::token(const httplib::Request& req, httplib::Response& res) {
  auto [basicID, basicSecret] = basicCredentials(req);
  // ID and secret come from the same place: if the Basic header yields an ID, both form fields are
  // ignored.
  std::string clientID = basicID.empty() ? req.get_param_value("client_id") : basicID;
  std::string secret = basicID.empty() ? req.get_param_value("client_secret") : basicSecret;
  std::string method =
      base::startsWith(base::toLowerASCII(req.get_header_value("Authorization")), "basic ")
          ? "client_secret_basic"
      : req.has_param("client_secret") ? "client_secret_post"
                                       : "none";
  const auto& allowed = options_.authMethods;
  // The method is judged by how the request presents itself, before the client is looked up, so a
  // disallowed method is refused for known and unknown clients alike.
  if (!allowed.empty() && std::ranges::find(allowed, method) == allowed.end()) {
    sendError(res, 401, "invalid_client",
              "client authentication method " + method + " is not supported");
    return;
  }
  // A server that lists none takes a client at its word, whatever secret it was given.
  bool secretChecked = allowed.empty() || method != "none";
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(clientID);
    // With no configured list, a public client passes by comparing its empty stored secret with
    // the empty one sent. If it sends a secret anyway, it is refused.
    if (it == clients_.end() || (secretChecked && !sameText(it->second.secret, secret))) {
      sendError(res, 401, "invalid_client", "unknown client or wrong secret");
      return;
    }
  }
  std::string grantType = req.get_param_value("grant_type");
  std::string resource = req.get_param_value("resource");
  Grant grant;
  {
    std::lock_guard lock(mutex_);
    // An unsupported grant type also lands on codes_, but it returns below before anything is
    // erased, so it uses up no code.
    auto& table = grantType == "refresh_token" ? refreshTokens_ : codes_;
    std::string key = req.get_param_value(grantType == "refresh_token" ? "refresh_token" : "code");
    auto it = table.find(key);
    if (grantType != "authorization_code" && grantType != "refresh_token") {
      sendError(res, 400, "unsupported_grant_type", "unsupported grant_type");
      return;
    }
    // Any attempt uses a code or refresh token up, so a failed one cannot be retried.
    bool found = it != table.end();
    if (found) {
      grant = std::move(it->second);
      table.erase(it);
    }
    // Another client presenting the code fails here after the entry is gone, so the rightful
    // client can no longer use it either.
    if (!found || grant.clientID != clientID ||
        (grantType == "authorization_code" && grant.expires < Clock::now())) {
      sendError(res, 400, "invalid_grant", "unknown, expired or used grant");
      return;
    }
  }
  if (grantType == "authorization_code") {
    if (req.get_param_value("redirect_uri") != grant.redirectURI) {
      sendError(res, 400, "invalid_grant", "redirect_uri does not match");
      return;
    }
    // The PKCE proof: the challenge computed from the verifier must equal the one stored at
    // authorization, which ties the exchange to whoever began the login.
    if (!sameText(challengeForVerifier(req.get_param_value("code_verifier")), grant.challenge)) {
      sendError(res, 400, "invalid_grant", "code_verifier does not match");
      return;
    }
  }
  // The parameter may be omitted, and the tokens then still carry the grant's resource. It can
  // confirm that resource but not change it.
  if (!resource.empty() && resource != grant.resource) {
    sendError(res, 400, "invalid_target", "resource does not match the grant");
    return;
  }
  issueTokens(grant, res);
}

// Must use the same path as challengeFor: the resource published here is what a client asks a
// token for, and acceptsToken compares it with origin plus path exactly.
void AuthorizationServer::installResourceMetadata(httplib::Server& server,
                                                  const std::string& path) {
  // Servers of the 2025-03-26 revision published none.
  if (options_.discovery != Discovery::ProtectedResource) return;
  server.Get("/.well-known/oauth-protected-resource" + path,
             [this, path](const httplib::Request& req, httplib::Response& res) {
               std::string origin = requestOrigin(req);
               sendJSON(res, 200,
                        base::JSONObject{
                            {"resource", origin + path},
                            {"authorization_servers", base::JSONArray{issuerFor(origin)}},
                            {"scopes_supported", supportedScopes()},
                        });
             });
}

// Returns the WWW-Authenticate value for a 401, or an empty string when the token is good for this
// resource. In modes without resource metadata, a request with no token gets a bare "Bearer".
std::string AuthorizationServer::challengeFor(const httplib::Request& req,
                                              const std::string& path) {
  std::string origin = requestOrigin(req);
  std::string header = req.get_header_value("Authorization");
  bool presented = base::startsWith(base::toLowerASCII(header), "bearer ");
  // Seven is the length of "bearer ". The scheme matches in any letter case, but the token is
  // taken from the original header, since lowering it would change it.
  if (presented && acceptsToken(header.substr(7), origin + path)) return "";
  std::vector<std::string> params;
  if (std::string prm = resourceMetadataURL(origin, path); !prm.empty()) {
    params.push_back("resource_metadata=\"" + prm + "\"");
    params.push_back("scope=\"tools\"");
  }
  // RFC 6750 §3.1: no error code when the request carried no token at all.
  if (presented) {
    params.push_back("error=\"invalid_token\"");
    params.push_back(
        "error_description=\"The access token is unknown, expired or for another resource\"");
  }
  return params.empty() ? "Bearer" : "Bearer " + base::join(params, ", ");
}

// Judges scope alone; expiry and resource are left to challengeFor. An empty result means that no
// step-up scope is set or the token already has it.
std::string AuthorizationServer::insufficientScopeChallenge(const httplib::Request& req,
                                                            const std::string& path) {
  const std::string& needed = options_.stepUpScope;
  if (needed.empty()) return "";
  std::string header = req.get_header_value("Authorization");
  std::string granted;
  {
    std::lock_guard lock(mutex_);
    // An unknown or missing token leaves granted empty, so it is answered with the challenge as
    // well.
    auto it = accessTokens_.find(header.size() > 7 ? header.substr(7) : "");
    if (it != accessTokens_.end()) granted = it->second.scope;
  }
  // Whole scopes are compared, not substrings: with "files" needed, "tools files" passes and
  // "tools files2" does not.
  std::vector<std::string> scopes = base::split(granted, ' ');
  if (std::ranges::find(scopes, needed) != scopes.end()) return "";
  // Only the missing scope is named, so a client must add it to what it holds.
  std::string challenge = "Bearer error=\"insufficient_scope\", scope=\"" + needed + "\"";
  if (std::string prm = resourceMetadataURL(requestOrigin(req), path); !prm.empty()) {
    challenge += ", resource_metadata=\"" + prm + "\"";
  }
  return challenge + ", error_description=\"The access token lacks the scope " + needed + "\"";
}

bool AuthorizationServer::acceptsToken(std::string_view token, std::string_view resource) {
  std::lock_guard lock(mutex_);
  auto it = accessTokens_.find(std::string(token));
  return it != accessTokens_.end() && it->second.resource == resource &&
         it->second.expires > Clock::now();
}

// Access tokens already issued keep working until they expire, but the next refresh gets
// invalid_grant and the client must log in again.
void AuthorizationServer::revokeRefreshTokens() {
  std::lock_guard lock(mutex_);
  refreshTokens_.clear();
}

// Refresh tokens survive, so a client whose access token is suddenly refused can still renew it
// without a new login.
void AuthorizationServer::forgetAccessTokens() {
  std::lock_guard lock(mutex_);
  accessTokens_.clear();
}

}  // namespace nimbrel::sandbox
