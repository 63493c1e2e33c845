// One HTTP exchange on libcurl: overall time limit, redirects, proxies from the environment,
// transparent decompression, the system's trusted roots (SSL_CERT_FILE/SSL_CERT_DIR honoured).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::http {

struct HTTPClient {
  std::chrono::milliseconds timeout;  // the whole call: connect, send, redirects, body
  // A broken or hostile server must not be able to exhaust memory.
  std::size_t maxBodyBytes = std::size_t{256} << 20;
};

// Process-wide clients, fixed at start-up.
const HTTPClient& defaultHTTPClient();  // 30 s: tools/list, tools/call
const HTTPClient& eventHTTPClient();    // 5 s: event reports

struct HTTPRequest {
  std::string url;  // http or https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;             // sent as POST with a content length
  std::string method = "POST";  // any other method sends no body
};

struct HTTPResponse {
  long status = 0;
  std::string body;  // decoded
};

// POST. Transport failures read `Post "URL": cause`.
base::Result<HTTPResponse> postHTTP(const HTTPClient& client, const HTTPRequest& request);

}  // namespace nimbrel::http
