// The little HTTP/1.1 the callback server speaks: reading one request head (the body is never
// read) and writing one response that closes the connection.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::auth {

struct requestHead {
  std::string method;          // any token, as sent
  std::string target;          // as sent
  std::string acceptEncoding;  // the first Accept-Encoding field's value
};

// Fed the bytes of a connection as they arrive, until the head is complete or refused.
class requestHeadReader {
 public:
  enum class progress { needMore, done, bad };

  requestHeadReader();
  ~requestHeadReader();
  requestHeadReader(const requestHeadReader&) = delete;
  requestHeadReader& operator=(const requestHeadReader&) = delete;

  progress feed(std::string_view bytes);
  // Valid once feed has returned done.
  const requestHead& head() const { return head_; }

 private:
  struct parser;
  std::unique_ptr<parser> parser_;
  std::string pending_;
  requestHead head_;
};

struct requestTarget {
  std::string path;   // percent-decoded
  std::string query;  // raw, without "?"
};
// Origin form ("/p?q") and absolute form ("http://host/p?q"); nothing for the asterisk and
// authority forms or a path with a bad escape.
std::optional<requestTarget> splitRequestTarget(std::string_view target);

// A complete response to `request`, closing the connection; compressed as the request allows,
// and without the body for HEAD.
std::string formatResponse(const requestHead& request, int status, std::string_view contentType,
                           std::string_view body);
// The answer to a request whose head cannot be read.
std::string_view badRequestResponse();

}  // namespace nimbrel::auth
