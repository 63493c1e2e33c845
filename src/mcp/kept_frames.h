// The kept-session socket's messages: one compact JSON object a line, each naming the protocol
// version ("v") and its type, none longer than kMaxKeptFrame. Tokens never travel here: the
// keeper holds the credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json_value.h"
#include "mcp/session.h"

namespace nimbrel::mcp {

inline constexpr long long kKeptProtocolVersion = 1;
inline constexpr std::size_t kMaxKeptFrame = std::size_t{16} << 20;

// A frame of this version: {"v": 1, "type": type, ...members}.
base::JSONValue keptFrame(std::string_view type, base::JSONObject members = {});

// Reads the frames of one socket. A line past the limit, one that is not a JSON object of this
// version, or the peer's end before a whole frame are errors; the socket is then of no more use.
class keptFrameReader {
 public:
  explicit keptFrameReader(int fd) : fd_(fd) {}
  // Waits with the interrupt signals let through; a noted signal fails with EINTR.
  base::Result<base::JSONValue> next(std::chrono::steady_clock::time_point deadline);
  // The frames already received whole, without waiting; nullopt when none is.
  base::Result<std::optional<base::JSONValue>> buffered();
  // Reads what is there without waiting; closed() once the peer has closed or failed.
  void fill();
  bool closed() const { return closed_; }

 private:
  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool closed_ = false;
};

// The server as the hello frame carries it.
base::JSONValue toJSON(const serverIdentity& server);
serverIdentity serverIdentityFromJSON(const base::JSONValue& value);

// A failure as a frame carries it: message, errno and peer code (the causes are flattened).
base::JSONValue failureFrame(const base::Error& error);
base::Error errorFromFailureFrame(const base::JSONValue& frame);

// Writes the whole frame, waiting for room up to the deadline.
base::Status writeKeptFrame(int fd, const base::JSONValue& frame,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace nimbrel::mcp
