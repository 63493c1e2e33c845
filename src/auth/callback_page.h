// The pages the callback server answers the browser with, and the request handling itself,
// as pure functions so they can be tested without sockets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace nimbrel::auth {

struct callbackPage {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
};

callbackPage writeOAuthCallbackPage();
// The page after a sign-in to a standard MCP server, which is not the gateway's portal.
callbackPage writeSignInCompletePage();
callbackPage writeOAuthCallbackFailure(std::string_view message);
using base::htmlEscape;

// The outcome of one request to /callback: the page, and either a delivery code or an error.
struct callbackOutcome {
  callbackPage page;
  std::optional<std::string> deliveryCode;
  std::optional<base::Error> error;
};
// RFC 9207: the authorization server a response must come from, compared as exact text.
struct issuerCheck {
  std::string issuer;
  bool required = false;  // the server's metadata promises `iss` in every response
};

// `rawQuery` is the URL's query text (form-encoded, without "?").
// `successPage` replaces the gateway's page when set. With `issuer`, a response from another
// authorization server fails before anything else of it is read, its error text included.
callbackOutcome handleCallback(std::string_view rawQuery, std::string_view expectedState,
                               const std::optional<callbackPage>& successPage = std::nullopt,
                               const std::optional<issuerCheck>& issuer = std::nullopt);

}  // namespace nimbrel::auth
