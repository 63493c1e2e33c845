// auth callback-helper: the background half of a detached login.
#pragma once

#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/error.h"
#include "base/output.h"

namespace nimbrel::auth {

base::Status runAuthCallbackHelper(const base::commandLine& cl, const base::Streams& io);
base::Status writeDetachedAuthHelperReady(const std::string& readyPath,
                                          std::string_view callbackURL);

}  // namespace nimbrel::auth
