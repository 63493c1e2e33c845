/*
 * Trades a delivery code and its verifier for a token with one JSON POST. exchangePATDelivery
 * checks its inputs before any network use, posts to a path below the base URL, and has
 * extractPATToken search the decoded reply. The search accepts several member names and wrappers,
 * so the caller gets either a trimmed, non-empty token or an error.
 */
#include "auth/pat_exchange.h"

#include <chrono>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "http/http_client.h"
#include "http/url.h"

namespace nimbrel::auth {

base::Result<std::string> exchangePATDelivery(std::string_view oauthBaseURL,
                                              std::string_view deliveryCode,
                                              std::string_view codeVerifier) {
  std::string code = base::trim(deliveryCode);
  if (code.empty()) return base::fail("delivery code is required");
  // The verifier is only tested for blankness and later sent byte for byte, unlike the code, which
  // is trimmed.
  if (base::isBlank(codeVerifier)) return base::fail("code verifier is required");

  auto url = http::parseURL(base::trimTrailingSlashes(oauthBaseURL));
  if (!url) return std::unexpected(url.error());
  // Only the path changes, so a query in the base survives: "/a/../b/?x=1" becomes
  // "/b/v1/pats/exchange?x=1".
  url->path = http::joinURLPath(url->path, "/v1/pats/exchange");

  // A record keeps the member order fixed: verifier first.
  base::JSONRecord body;
  body.add("code_verifier", std::string(codeVerifier));
  body.add("delivery_code", code);

  http::HTTPRequest request;
  request.url = url->text();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = base::writeCompactJSON(base::JSONValue(std::move(body)));

  // Not one of the shared clients: the exchange has its own, longer limit.
  const http::HTTPClient client{std::chrono::seconds(120)};
  auto response = http::postHTTP(client, request);
  if (!response) return base::fail("exchange PAT delivery: %w", response.error());
  if (response->status < 200 || response->status > 299) {
    return base::fail("exchange PAT delivery failed with status %d", response->status);
  }

  base::JSONReadOptions firstValue;
  // Text after the first JSON value is ignored instead of failing the exchange.
  firstValue.firstValueOnly = true;
  auto decoded = base::parseJSON(response->body, firstValue);
  if (!decoded) return base::fail("decode delivery exchange response: %w", decoded.error());
  std::string token = base::trim(extractPATToken(*decoded));
  if (token.empty()) return base::fail("delivery exchange response missing token");
  return token;
}

// Looks at the object's own members before its wrappers, and searches all of "data" before
// "result". The order of the key list decides, not the order in the document.
std::string extractPATToken(const base::JSONValue& input) {
  const base::JSONValue& value = input.resolved();
  if (!value.isObject()) return "";
  for (std::string_view key : {"token", "pat_token", "patToken", "access_token", "bearer_token"}) {
    // A blank or non-string member does not end the search: with "token" set to 42, "access_token"
    // is still found.
    const std::string* text = value.findString(key);
    if (text != nullptr && !base::isBlank(*text)) return *text;
  }
  for (std::string_view key : {"data", "result"}) {
    if (const base::JSONValue* nested = value.find(key)) {
      std::string found = extractPATToken(*nested);
      if (!found.empty()) return found;
    }
  }
  return "";
}

}  // namespace nimbrel::auth
