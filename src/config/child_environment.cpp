#include "config/child_environment.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace nimbrel::config {
namespace {

constexpr const char* kPassedVariables[] = {"HOME", "LOGNAME", "PATH",   "SHELL",  "TERM",
                                            "USER", "LANG",    "LC_ALL", "TMPDIR", "TZ"};

bool isTokenVariable(std::string_view name) {
  return std::ranges::any_of(kTokenVariables, [&](const char* v) { return name == v; });
}

}  // namespace

std::vector<std::string> adHocChildEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!isTokenVariable(text.substr(0, text.find('=')))) env.emplace_back(text);
  }
  return env;
}

std::vector<std::string> namedChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& entryEnv) {
  std::vector<std::string> env;
  for (const char* name : kPassedVariables) {
    bool overridden = std::ranges::any_of(entryEnv, [&](const auto& e) { return e.first == name; });
    if (const char* value = std::getenv(name); value != nullptr && !overridden) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  for (const auto& [name, value] : entryEnv) env.push_back(name + "=" + value);
  return env;
}

}  // namespace nimbrel::config
