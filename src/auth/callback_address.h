// Listen addresses of the callback server: binding them and the callback URL they give.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::auth {

// Lets tests stand in for a machine whose IPv6 sockets are not supported.
struct listenOptions {
  bool ipv6 = true;
};

base::Result<std::string> oauthCallbackURLForAddr(std::string_view listenAddr);
base::Error formatOAuthCallbackListenError(std::string_view listenAddr,
                                           const base::Error& listenFailure);

// Binds a listening TCP socket exactly as the address says (names resolved, port 0 allowed);
// the failure reads "listen tcp ADDR: bind: address already in use". Returns the fd.
base::Result<int> listenTCP(std::string_view address, listenOptions options = {});

}  // namespace nimbrel::auth
