// One HTTP exchange on libcurl: overall time limit, redirects, proxies from the environment,
// transparent decompression, the system's trusted roots (SSL_CERT_FILE/SSL_CERT_DIR honoured).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::http {

struct HTTPClient {
  std::chrono::milliseconds timeout;  // the whole call: connect, send, redirects, body
  // A broken or hostile server must not be able to exhaust memory.
  std::size_t maxBodyBytes = std::size_t{256} << 20;
  // Sent after each request's own headers; a name given here replaces the request's value.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
};

// Process-wide clients, fixed at start-up.
const HTTPClient& defaultHTTPClient();  // 30 s: tools/list, tools/call
const HTTPClient& eventHTTPClient();    // 5 s: event reports

struct HTTPResponse;

struct HTTPRequest {
  std::string url;  // http or https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;             // sent as POST with a content length
  std::string method = "POST";  // any other method sends no body
  // Off for requests that carry a secret in the body (token and registration requests): a
  // redirect is then the answer, never a reason to send the secret elsewhere.
  bool followRedirects = true;
  // Authorization only to the same scheme, host and port, for a token bound to one server.
  bool sameOriginAuthorization = false;
  // Another thread may give the exchange up; it then ends within about a second.
  const std::atomic<bool>* abandoned = nullptr;
  // Each reply's status and headers once they are in, before any of its body.
  std::function<void(const HTTPResponse& head)> onHead;
};

struct HTTPResponse {
  long status = 0;
  std::string body;  // decoded; empty when handed to a body reader
  std::vector<std::pair<std::string, std::string>> headers;  // the final reply's, trimmed

  // The first value of a header (name compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// The reply as an error's data; `body` given apart for replies whose body was read piecewise.
base::HTTPFailure failureOf(const HTTPResponse& response, std::string body);

// Takes the final reply's body piece by piece as it arrives, `head` holding its status and
// headers. Returning false ends the exchange at once, as a success. The time limit and the body
// cap still hold over the whole body.
using HTTPBodyReader = std::function<bool(const HTTPResponse& head, std::string_view piece)>;

// What may go on the wire as a header: a name of visible ASCII without ':', and a value without
// control characters (tab allowed).
bool isValidHeaderName(std::string_view name);
bool isValidHeaderValue(std::string_view value);

// POST. Transport failures read `Post "URL": cause`.
base::Result<HTTPResponse> postHTTP(const HTTPClient& client, const HTTPRequest& request);
// Any method; failures name it as postHTTP's do (`Delete "URL": cause`).
base::Result<HTTPResponse> sendHTTP(const HTTPClient& client, const HTTPRequest& request,
                                    const HTTPBodyReader& reader = {});

}  // namespace nimbrel::http
