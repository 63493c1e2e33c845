/*
 * Changes environment variables for a test and restores them in the destructor; each change first
 * passes through remember(), which records the earlier value.
 */
#include "support/environment.h"

#include <cstdlib>

namespace nimbrel::support {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    set(name, *value);
  } else {
    unset(name);
  }
}

void ScopedEnv::clearNetworkVariables() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    unset(name);
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change of a name is recorded; a later one would save the test's own value and
  // restore that.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  // The text is copied because a later setenv can invalidate the pointer; nullopt marks a variable
  // that was not set.
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

}  // namespace nimbrel::support
