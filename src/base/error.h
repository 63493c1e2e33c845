// Errors are values: a message built once, plus the cause it wraps (if any).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::base {

// An HTTP reply that failed a request: what callers decide on, next to the message users see.
struct HTTPFailure {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {}

  // The full text: outer message followed by every cause, as built by the pattern.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // errno of the system call that failed, 0 when the error did not come from one.
  int sysErrno() const { return errno_; }
  // The error code a peer answered with (a JSON-RPC error), 0 when it did not come from one.
  long peerCode() const { return peerCode_; }
  Error withPeerCode(long code) && {
    peerCode_ = code;
    return std::move(*this);
  }
  // The HTTP reply this error reports, nullptr when it did not come from one.
  const HTTPFailure* httpFailure() const { return http_.get(); }
  Error withHTTPFailure(HTTPFailure failure) && {
    http_ = std::make_shared<const HTTPFailure>(std::move(failure));
    return std::move(*this);
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  long peerCode_ = 0;
  std::shared_ptr<const HTTPFailure> http_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// True when this error or any of its causes carries the given errno.
bool hasErrno(const Error& err, int sysErrno);
// True when this error or any of its causes is a peer's answer with that code.
bool hasPeerCode(const Error& err, long code);
// The HTTP reply this error or one of its causes reports, nullptr when none does.
const HTTPFailure* findHTTPFailure(const Error& err);
inline bool isNotFound(const Error& err) { return hasErrno(err, 2 /* ENOENT */); }

}  // namespace nimbrel::base
