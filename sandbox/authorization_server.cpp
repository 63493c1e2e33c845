/*
 * Runs a small OAuth authorization server on an httplib server and checks the tokens it hands out.
 * A client registers, opens authorize, gets a code at once or through a consent page, then trades
 * it at the token endpoint for an access and a refresh token. A Grant carries client, resource and
 * scope through these steps, moving from pending_ to codes_ to the token tables. The handlers here
 * touch those shared tables only under mutex_. For protected paths, challengeFor returns an empty
 * string when the request's token is good.
 */
#include "authorization_server.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "crypto.h"

namespace nimbrel::sandbox {
namespace {

using Clock = std::chrono::steady_clock;
// This limits the wait for an answer on the consent page and then, counted afresh from approval,
// the life of the code. A user who approves after 4 minutes still leaves the client 5 to redeem
// it.
constexpr std::chrono::minutes kCodeLife{5};

// Every JSON reply goes through here, so no-store also covers the ones that carry secrets and
// tokens.
void sendJSON(httplib::Response& res, int status, const base::JSONValue& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(base::writeCompactJSON(value), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& error,
               const std::string& description) {
  sendJSON(res, status, base::JSONObject{{"error", error}, {"error_description", description}});
}

// The title is escaped here but the body is inserted as it stands, so callers must escape any
// request value they put in it.
void sendPage(httplib::Response& res, int status, const std::string& title,
              const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                      base::htmlEscape(title) + "</title></head><body><h1>" +
                      base::htmlEscape(title) + "</h1>" + body + "</body></html>\n",
                  "text/html; charset=utf-8");
}

// A 302 also suits the consent form: browsers follow it with a GET to the callback after the POST.
void redirect(httplib::Response& res, const std::string& uri,
              const std::vector<std::pair<std::string, std::string>>& pairs) {
  res.set_header("Cache-Control", "no-store");
  res.set_redirect(withQuery(uri, pairs), 302);
}

// Basic credentials (RFC 6749 §2.3.1), form-decoded; empty when absent or malformed.
std::pair<std::string, std::string> basicCredentials(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  if (!base::startsWith(base::toLowerASCII(header), "basic ")) return {};
  std::string decoded;
  // Decoding gives 3 bytes for each 4 letters, so a buffer as long as the whole header always has
  // room.
  decoded.resize(header.size());
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(header.data() + 6),
                          static_cast<int>(header.size() - 6));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: "YTo=" returns 3, for "a:" and one zero. The
  // loop below removes such trailing zeros.
  decoded.resize(static_cast<std::size_t>(n));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  // The split comes before form-decoding, so an encoded colon stays in the id: "a%3Ab:c" gives id
  // "a:b" and secret "c".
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

void AuthorizationServer::install(httplib::Server& server) {
  // The wrapped handlers keep a pointer to this object, so it must outlive the server's use of its
  // routes.
  auto bind =
      [this](void (AuthorizationServer::*handler)(const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
          (this->*handler)(req, res);
        };
      };
  std::string base = issuerPath;
  // The well-known prefix goes before the issuer's path, not after it, while the other endpoints
  // are placed below that path.
  server.Get(std::string("/.well-known/oauth-authorization-server") + issuerPath,
             bind(&AuthorizationServer::metadata));
  server.Post(base + "/register", bind(&AuthorizationServer::registerClient));
  server.Get(base + "/authorize", bind(&AuthorizationServer::authorize));
  server.Post(base + "/authorize/approve",
              [this](const httplib::Request& q, httplib::Response& s) { decide(q, s, true); });
  server.Post(base + "/authorize/deny",
              [this](const httplib::Request& q, httplib::Response& s) { decide(q, s, false); });
  server.Post(base + "/token", bind(&AuthorizationServer::token));
}

void AuthorizationServer::metadata(const httplib::Request& req, httplib::Response& res) {
  std::string issuer = requestOrigin(req) + issuerPath;
  sendJSON(res, 200,
           base::JSONObject{
               {"issuer", issuer},
               {"authorization_endpoint", issuer + "/authorize"},
               {"token_endpoint", issuer + "/token"},
               {"registration_endpoint", issuer + "/register"},
               {"response_types_supported", base::JSONArray{"code"}},
               {"grant_types_supported", base::JSONArray{"authorization_code", "refresh_token"}},
               {"code_challenge_methods_supported", base::JSONArray{"S256"}},
               {"token_endpoint_auth_methods_supported",
                base::JSONArray{"none", "client_secret_post", "client_secret_basic"}},
               {"scopes_supported", base::JSONArray{"tools"}},
           });
}

// All redirect URIs are checked before anything is stored, so one bad entry refuses the whole
// registration.
void AuthorizationServer::registerClient(const httplib::Request& req, httplib::Response& res) {
  auto body = base::parseJSON(req.body);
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
  // A client that names no method is public and keeps an empty secret, unless issueSecrets forces
  // one.
  bool confidential = options_.issueSecrets || (method != nullptr && *method != "none");
  if (confidential) client.secret = randomToken(24);
  std::string id = "client-" + randomToken(12);

  base::JSONObject reply{
      {"client_id", id},
      {"redirect_uris", uris->resolved()},
      {"grant_types", base::JSONArray{"authorization_code", "refresh_token"}},
      {"token_endpoint_auth_method", confidential ? "client_secret_post" : "none"},
  };
  if (confidential) reply["client_secret"] = client.secret;
  {
    // The reply already holds its copy of the secret, because client is moved from here. Storing
    // comes before replying, so the client can use its id as soon as it learns it.
    std::lock_guard lock(mutex_);
    clients_[id] = std::move(client);
  }
  sendJSON(res, 201, reply);
}

void AuthorizationServer::authorize(const httplib::Request& req, httplib::Response& res) {
  Grant grant{
      .clientID = req.get_param_value("client_id"),
      .redirectURI = req.get_param_value("redirect_uri"),
      .challenge = req.get_param_value("code_challenge"),
      .state = req.get_param_value("state"),
      .resource = req.get_param_value("resource"),
      .scope = req.get_param_value("scope"),
  };
  // Only a yes or no leaves the lock, so no iterator into clients_ is used after another thread
  // could change the table.
  bool knownRedirect = false;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(grant.clientID);
    knownRedirect =
        it != clients_.end() && std::ranges::find(it->second.redirectURIs, grant.redirectURI) !=
                                    it->second.redirectURIs.end();
  }
  // Never redirect to an address the client did not register, not even with an error.
  if (!knownRedirect) {
    sendPage(res, 400, "Unknown client",
             "<p>client_id is not registered with this redirect_uri.</p>");
    return;
  }
  // The redirect address is known to be registered from here on, so problems go back to the client
  // with its state. Only the first one found is reported.
  std::string problem;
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
    redirect(
        res, grant.redirectURI,
        {{"error", "invalid_request"}, {"error_description", problem}, {"state", grant.state}});
    return;
  }
  if (options_.autoApprove) {
    issueCode(grant, res);
    return;
  }
  std::string id = randomToken(16);
  // The page text is built before grant is moved into pending_, because the move may leave its
  // strings empty.
  std::string title = "Sign in to " + grant.resource;
  std::string text = "<p>The application <strong>" + base::htmlEscape(grant.clientID) +
                     "</strong> asks for access to <code>" + base::htmlEscape(grant.resource) +
                     "</code> with scopes <code>" + base::htmlEscape(grant.scope) + "</code>.</p>";
  {
    std::lock_guard lock(mutex_);
    grant.expires = Clock::now() + kCodeLife;
    pending_[id] = std::move(grant);
  }
  // The action must match the approve and deny routes set in install; the hidden request id is how
  // decide finds the pending grant.
  auto button = [&](const char* action, const char* label) {
    return std::string("<form method=\"post\" action=\"") + issuerPath + "/authorize/" + action +
           "\"><input type=\"hidden\" name=\"request\" value=\"" + id +
           "\"><button type=\"submit\" id=\"" + action + "\">" + label + "</button></form>";
  };
  sendPage(res, 200, title, text + button("approve", "Approve") + button("deny", "Deny"));
}

// Either answer takes the request out of pending_, so a second click gets the 400 page. The lock
// is released before issueCode, which takes it again.
void AuthorizationServer::decide(const httplib::Request& req, httplib::Response& res,
                                 bool approved) {
  Grant grant;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(req.get_param_value("request"));
    if (it == pending_.end() || it->second.expires < Clock::now()) {
      if (it != pending_.end()) pending_.erase(it);
      sendPage(res, 400, "Unknown request",
               "<p>This request is unknown, has expired or was already answered.</p>");
      return;
    }
    grant = std::move(it->second);
    pending_.erase(it);
  }
  if (approved) {
    issueCode(grant, res);
  } else {
    redirect(res, grant.redirectURI,
             {{"error", "access_denied"},
              {"error_description", "The user denied access"},
              {"state", grant.state}});
  }
}

// The caller's grant is left untouched, and a copy with a fresh expiry is filed under the new
// code.
void AuthorizationServer::issueCode(const Grant& grant, httplib::Response& res) {
  std::string code = randomToken(24);
  {
    std::lock_guard lock(mutex_);
    Grant stored = grant;
    stored.expires = Clock::now() + kCodeLife;
    codes_[code] = std::move(stored);
  }
  redirect(res, grant.redirectURI, {{"code", code}, {"state", grant.state}});
}

void AuthorizationServer::issueTokens(const Grant& grant, httplib::Response& res) {
  std::string access = "sbx-at-" + randomToken(24);
  std::string refresh = "sbx-rt-" + randomToken(24);
  {
    std::lock_guard lock(mutex_);
    // Both tokens are stored with the access token's expiry, but token() doesn't check it for
    // refresh tokens, so these outlast the access token and work until used or cleared.
    Grant stored = grant;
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
  if (!grant.scope.empty()) reply["scope"] = grant.scope;
  sendJSON(res, 200, reply);
}

// The order matters: the client is authenticated first, so a wrong secret can't use up a grant;
// then the grant is taken out, checked against the request and turned into tokens.
void AuthorizationServer::token(const httplib::Request& req, httplib::Response& res) {
  auto [basicID, basicSecret] = basicCredentials(req);
  // Basic credentials win over the form fields, and id and secret are taken from the same source,
  // never mixed.
  std::string clientID = basicID.empty() ? req.get_param_value("client_id") : basicID;
  std::string secret = basicID.empty() ? req.get_param_value("client_secret") : basicSecret;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(clientID);
    // A public client's stored secret is empty, so it must send none.
    if (it == clients_.end() || !sameText(it->second.secret, secret)) {
      sendError(res, 401, "invalid_client", "unknown client or wrong secret");
      return;
    }
  }
  std::string grantType = req.get_param_value("grant_type");
  std::string resource = req.get_param_value("resource");
  Grant grant;
  {
    std::lock_guard lock(mutex_);
    // An unsupported grant type also selects codes_ here, but it is refused before the erase and
    // uses nothing up.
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
    // A grant presented by another client is refused too, and by then it has already been removed.
    if (!found || grant.clientID != clientID ||
        (grantType == "authorization_code" && grant.expires < Clock::now())) {
      sendError(res, 400, "invalid_grant", "unknown, expired or used grant");
      return;
    }
  }
  // The redirect address and the PKCE verifier belong to the code exchange alone; a refresh has
  // neither. Failing here still costs the client its code.
  if (grantType == "authorization_code") {
    if (req.get_param_value("redirect_uri") != grant.redirectURI) {
      sendError(res, 400, "invalid_grant", "redirect_uri does not match");
      return;
    }
    if (!sameText(challengeForVerifier(req.get_param_value("code_verifier")), grant.challenge)) {
      sendError(res, 400, "invalid_grant", "code_verifier does not match");
      return;
    }
  }
  // The resource may be left out, and the new tokens then keep the one in the grant. It can't be
  // switched to another.
  if (!resource.empty() && resource != grant.resource) {
    sendError(res, 400, "invalid_target", "resource does not match the grant");
    return;
  }
  issueTokens(grant, res);
}

// The issuer listed here is built just as in metadata(), so a client that compares the two finds
// the same text.
void AuthorizationServer::installResourceMetadata(httplib::Server& server,
                                                  const std::string& path) {
  server.Get("/.well-known/oauth-protected-resource" + path,
             [path](const httplib::Request& req, httplib::Response& res) {
               std::string origin = requestOrigin(req);
               sendJSON(res, 200,
                        base::JSONObject{
                            {"resource", origin + path},
                            {"authorization_servers", base::JSONArray{origin + issuerPath}},
                            {"scopes_supported", base::JSONArray{"tools"}},
                        });
             });
}

std::string AuthorizationServer::challengeFor(const httplib::Request& req,
                                              const std::string& path) {
  std::string origin = requestOrigin(req);
  std::string header = req.get_header_value("Authorization");
  // The scheme is matched in lower case, but the token is cut from the original header, after the
  // 7 characters of "bearer ", because its case matters.
  bool presented = base::startsWith(base::toLowerASCII(header), "bearer ");
  if (presented && acceptsToken(header.substr(7), origin + path)) return "";
  std::string challenge = "Bearer resource_metadata=\"" + origin +
                          "/.well-known/oauth-protected-resource" + path + "\", scope=\"tools\"";
  // RFC 6750 §3.1: no error code when the request carried no token at all.
  if (presented) {
    challenge +=
        ", error=\"invalid_token\", error_description=\"The access token is unknown, "
        "expired or for another resource\"";
  }
  return challenge;
}

// The token must be known, unexpired and granted for exactly this resource text, so a trailing
// slash is enough to refuse it.
bool AuthorizationServer::acceptsToken(std::string_view token, std::string_view resource) {
  std::lock_guard lock(mutex_);
  auto it = accessTokens_.find(std::string(token));
  return it != accessTokens_.end() && it->second.resource == resource &&
         it->second.expires > Clock::now();
}

// Later refreshes fail with invalid_grant, while access tokens already issued work until they
// expire.
void AuthorizationServer::revokeRefreshTokens() {
  std::lock_guard lock(mutex_);
  refreshTokens_.clear();
}

// The next request with an old token gets the invalid_token challenge, while refresh tokens can
// still obtain a new pair.
void AuthorizationServer::forgetAccessTokens() {
  std::lock_guard lock(mutex_);
  accessTokens_.clear();
}

}  // namespace nimbrel::sandbox
