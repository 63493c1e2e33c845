// Environment changes that a test undoes when the guard goes out of scope.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace nimbrel::support {

// Sets or unsets variables; the previous values come back on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // nullopt unsets.
  void put(const std::string& name, const std::optional<std::string>& value);
  // No proxy or extra trusted roots from the environment that runs the tests.
  void clearNetworkVariables();

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace nimbrel::support
