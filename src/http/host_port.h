// Splitting "host:port" the way listen and proxy addresses are written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::http {

struct hostPort {
  std::string host;  // without brackets
  std::string port;
};
// host:port with a bracketed IPv6 host; "missing port in address" and the like on failure.
base::Result<hostPort> splitHostPort(std::string_view address);

}  // namespace nimbrel::http
