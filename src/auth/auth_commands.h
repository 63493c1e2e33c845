// The auth group: login, status, logout and the help text.
#pragma once

#include <chrono>
#include <string_view>

#include "base/command_line.h"
#include "base/error.h"
#include "base/output.h"

namespace nimbrel::auth {

base::Status runAuthLogin(const base::commandLine& cl, const base::Streams& io);
base::Status runAuthStatus(const base::commandLine& cl, const base::Streams& io);
base::Status runAuthLogout(const base::commandLine& cl, const base::Streams& io);
void printAuthHelp(const base::Streams& io);
// Whole seconds ("90") or a unit span ("1m30s", "1.5m", "500ms").
base::Result<std::chrono::nanoseconds> parseTimeout(std::string_view text);

}  // namespace nimbrel::auth
