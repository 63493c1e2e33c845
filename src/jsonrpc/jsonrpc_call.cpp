#include "jsonrpc/jsonrpc_call.h"

#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/value_format.h"

namespace nimbrel::jsonrpc {
namespace {

void setHeader(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
               std::string_view value) {
  bool set = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (!base::equalsIgnoreCaseASCII(it->first, name)) {
      ++it;
    } else if (!set) {
      it->first = name;
      it->second = value;
      set = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!set) headers.emplace_back(name, value);
}

// The body must be one JSON object (or null) whatever the status, then the status must be
// 2xx, then an "error" object fails the call.
base::Result<JSONRPCResult> interpretJSONRPCReply(std::string_view url,
                                                  http::HTTPResponse response) {
  const long status = response.status;
  std::string bodyText = std::move(response.body);
  // The result's own arrays and objects (a tool's structured content) stay text until looked
  // into: a large one is then written out without ever being held as a tree.
  constexpr std::size_t kResultMembers = 2;
  auto source = std::make_shared<const std::string>(std::move(bodyText));
  const std::string_view body = *source;
  auto parsed = base::parseJSONLazily(source, kResultMembers);
  if (!parsed || !(parsed->isObject() || parsed->isNull())) {
    base::Error failure = base::errorf("non-JSON response from %s: %d %s", url, status, body);
    return std::unexpected(
        std::move(failure).withHTTPFailure(http::failureOf(response, std::string(body))));
  }
  if (status < 200 || status > 299) {
    base::Error failure = base::errorf("HTTP %d from %s: %s", status, url, body);
    return std::unexpected(
        std::move(failure).withHTTPFailure(http::failureOf(response, std::string(body))));
  }
  if (parsed->isNull()) return JSONRPCResult();

  return resultOfResponse(std::make_shared<const base::JSONValue>(std::move(*parsed)));
}

}  // namespace

// Written by hand in byte order of the member names, so that params are not copied.
std::string requestDocument(std::int64_t id, std::string_view method,
                            const base::JSONValue* params) {
  std::string body = base::format(R"({"id":%d,"jsonrpc":"2.0","method":)", id);
  base::appendCompactJSON(body, base::JSONValue(method));
  if (params != nullptr) {
    body += R"(,"params":)";
    base::appendCompactJSON(body, *params);
  }
  body += '}';
  return body;
}

base::Result<JSONRPCResult> resultOfResponse(std::shared_ptr<const base::JSONValue> reply) {
  if (const base::JSONValue* error = reply->find("error"); error != nullptr && error->isObject()) {
    const std::string* message = error->findString("message");
    const base::JSONValue* code = error->find("code");
    base::Error failure =
        base::errorf("JSON-RPC error %v: %s", base::formatValue(code),
                     message != nullptr ? std::string_view(*message) : std::string_view());
    // The code as data, so that callers tell errors apart without reading the text.
    long number = 0;
    if (code != nullptr && code->isNumber()) {
      double value = code->asNumber();
      // Out of range (or NaN) would be undefined behaviour to convert; no real code is.
      if (value >= -2147483648.0 && value <= 2147483647.0) number = static_cast<long>(value);
    }
    return std::unexpected(std::move(failure).withPeerCode(number));
  }
  const base::JSONValue* result = reply->find("result");
  if (result == nullptr || result->isNull()) return JSONRPCResult();
  // Shares ownership of the whole reply instead of copying the result out of it.
  return JSONRPCResult(std::move(reply), result);
}

void applyDefaultCallerHeaders(std::vector<std::pair<std::string, std::string>>& headers) {
  setHeader(headers, "X-Quib-Caller-Client", "divadadevod");
  setHeader(headers, "X-Quib-Caller-Plugin", "nimbrel");
  setHeader(headers, "X-Quib-Caller-Plugin-Version", callerPluginVersion);
}

base::Result<JSONRPCResult> callJSONRPCMethodWithClient(const http::HTTPClient& client,
                                                        std::string_view url,
                                                        std::string_view token,
                                                        std::string_view method,
                                                        const base::JSONValue* params) {
  http::HTTPRequest request{std::string(url), {}, requestDocument(1, method, params)};
  setHeader(request.headers, "Authorization", "Bearer " + std::string(token));
  setHeader(request.headers, "Content-Type", "application/json");
  applyDefaultCallerHeaders(request.headers);

  auto response = http::postHTTP(client, request);
  if (!response) return std::unexpected(response.error());
  return interpretJSONRPCReply(url, std::move(*response));
}

base::Result<JSONRPCResult> callJSONRPCMethod(std::string_view url, std::string_view token,
                                              std::string_view method,
                                              const base::JSONValue* params) {
  return callJSONRPCMethodWithClient(http::defaultHTTPClient(), url, token, method, params);
}

bool hasID(const base::JSONValue& message, std::int64_t id) {
  const base::JSONValue* value = message.find("id");
  return value != nullptr && value->isNumber() && value->asNumber() == static_cast<double>(id);
}

}  // namespace nimbrel::jsonrpc
