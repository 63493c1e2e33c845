// The sandbox's OAuth authorization server for protected MCP servers: metadata (RFC 8414),
// client registration (RFC 7591), an authorize page with Approve and Deny, and a token
// endpoint with the authorization-code (PKCE S256) and refresh-token grants; switches make it
// behave as older or stricter servers do.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "httplib.h"
#include "options.h"

namespace nimbrel::sandbox {

// Where the issuer lives with Discovery::ProtectedResource; the older modes use the origin.
inline constexpr const char* issuerPath = "/as";

struct AuthorizationOptions {
  std::chrono::seconds accessTokenLife{3600};  // short lifetimes let tests reach expiry
  bool autoApprove = false;
  bool issueSecrets = false;  // hand registered clients a secret even when they ask for none
  std::string stepUpScope;    // see insufficientScopeChallenge
  std::vector<StaticClient> staticClients;
  bool registration = true;
  std::vector<std::string> authMethods;  // the only ones the token endpoint takes; empty: any
  IssParameter iss = IssParameter::Unsupported;
  Discovery discovery = Discovery::ProtectedResource;
  bool clientMetadataDocuments = false;
};

class AuthorizationServer {
 public:
  explicit AuthorizationServer(AuthorizationOptions options);

  // The endpoints and the metadata under /.well-known, where options.discovery puts them.
  void install(httplib::Server& server);
  // The issuer as its metadata names it, for a request addressed to `origin`.
  std::string issuerFor(std::string_view origin) const;
  // Whether a request to `path` goes into the request log: the endpoints, and in the older
  // discovery modes every /.well-known probe too, so tests can see how a client searched.
  bool ownsPath(std::string_view path) const;

  // Protected-resource metadata (RFC 9728) for the MCP endpoint at `path`.
  void installResourceMetadata(httplib::Server& server, const std::string& path);
  // The WWW-Authenticate challenge a request to the endpoint at `path` gets, or "" when its
  // bearer token is good for that endpoint.
  std::string challengeFor(const httplib::Request& req, const std::string& path);
  // The 403 challenge (RFC 6750 insufficient_scope) for a good token that was not granted
  // options.stepUpScope, or "" when it was or none is set.
  std::string insufficientScopeChallenge(const httplib::Request& req, const std::string& path);

  // Whether a token this server issued is still good for `resource`.
  bool acceptsToken(std::string_view token, std::string_view resource);
  // Makes every refresh token unusable, as a server that revoked the grant would.
  void revokeRefreshTokens();
  // Makes every access token unknown before it expires, as a server that restarted would.
  void forgetAccessTokens();

 private:
  struct Client {
    std::vector<std::string> redirectURIs;
    std::string secret;
    bool anyLoopback = false;   // pre-registered: any loopback redirect URI will do
    bool fromDocument = false;  // a metadata document's loopback URIs match on any port
  };
  struct Grant {  // what a code, a pending approval or a token stands for
    std::string clientID;
    std::string redirectURI;
    std::string challenge;
    std::string state;
    std::string resource;
    std::string scope;
    std::chrono::steady_clock::time_point expires;
  };

  std::string endpointBase() const;
  std::string resourceMetadataURL(const std::string& origin, const std::string& path) const;
  base::JSONArray supportedScopes() const;
  bool knowsRedirect(const std::string& clientID, const std::string& redirectURI);
  void metadata(const httplib::Request& req, httplib::Response& res);
  void registerClient(const httplib::Request& req, httplib::Response& res);
  void authorize(const httplib::Request& req, httplib::Response& res);
  void decide(const httplib::Request& req, httplib::Response& res, bool approved);
  void token(const httplib::Request& req, httplib::Response& res);
  void redirectBack(const httplib::Request& req, httplib::Response& res, const std::string& uri,
                    std::vector<std::pair<std::string, std::string>> pairs);
  void issueCode(const httplib::Request& req, const Grant& grant, httplib::Response& res);
  void issueTokens(const Grant& grant, httplib::Response& res);

  AuthorizationOptions options_;
  std::mutex mutex_;
  std::map<std::string, Client> clients_;
  std::map<std::string, Grant> pending_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Grant> accessTokens_;
  std::map<std::string, Grant> refreshTokens_;
};

// The origin the request was addressed to, so metadata names the URLs the client used.
std::string requestOrigin(const httplib::Request& req);

}  // namespace nimbrel::sandbox
