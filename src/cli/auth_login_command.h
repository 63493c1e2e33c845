// auth login: the gateway login, or the MCP sign-in with --protocol mcp.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Status runAuthLogin(const commandLine& cl, const base::Streams& io);

// --callback-addr and --timeout of a login, defaults filled in.
struct callbackWait {
  std::string callbackAddr;
  std::chrono::nanoseconds timeout;
};
base::Result<callbackWait> resolveCallbackWait(const commandLine& cl);
// --callback-addr, or the default.
std::string callbackAddrOf(const commandLine& cl);

}  // namespace nimbrel::cli
