/*
 * Builds a child's NAME=value list from a fixed set of this process's variables, followed by the
 * server entry's own.
 */
#include "config/child_environment.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace nimbrel::config {
namespace {

constexpr const char* kPassedVariables[] = {"HOME", "LOGNAME", "PATH",   "SHELL",  "TERM",
                                            "USER", "LANG",    "LC_ALL", "TMPDIR", "TZ"};

}  // namespace

std::vector<std::string> namedChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& entryEnv) {
  std::vector<std::string> env;
  for (const char* name : kPassedVariables) {
    // Dropping an overridden name here keeps it from appearing twice: with PATH in both places,
    // only the entry's PATH is pushed.
    bool overridden = std::ranges::any_of(entryEnv, [&](const auto& e) { return e.first == name; });
    if (const char* value = std::getenv(name); value != nullptr && !overridden) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  for (const auto& [name, value] : entryEnv) env.push_back(name + "=" + value);
  return env;
}

}  // namespace nimbrel::config
