// The sandbox's OAuth authorization server for protected MCP servers: metadata (RFC 8414),
// client registration (RFC 7591), an authorize page with Approve and Deny, and a token
// endpoint with the authorization-code (PKCE S256) and refresh-token grants.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "httplib.h"

namespace nimbrel::sandbox {

inline constexpr const char* issuerPath = "/as";

struct AuthorizationOptions {
  std::chrono::seconds accessTokenLife{3600};  // short lifetimes let tests reach expiry
  bool autoApprove = false;
  bool issueSecrets = false;  // hand registered clients a secret even when they ask for none
};

class AuthorizationServer {
 public:
  explicit AuthorizationServer(AuthorizationOptions options) : options_(options) {}

  // Routes under issuerPath and the metadata under /.well-known.
  void install(httplib::Server& server);

  // Protected-resource metadata (RFC 9728) for the MCP endpoint at `path`.
  void installResourceMetadata(httplib::Server& server, const std::string& path);
  // The WWW-Authenticate challenge a request to the endpoint at `path` gets, or "" when its
  // bearer token is good for that endpoint.
  std::string challengeFor(const httplib::Request& req, const std::string& path);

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

  void metadata(const httplib::Request& req, httplib::Response& res);
  void registerClient(const httplib::Request& req, httplib::Response& res);
  void authorize(const httplib::Request& req, httplib::Response& res);
  void decide(const httplib::Request& req, httplib::Response& res, bool approved);
  void token(const httplib::Request& req, httplib::Response& res);
  void issueCode(const Grant& grant, httplib::Response& res);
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
