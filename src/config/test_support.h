// Test helpers for code that reads the environment and the home directory: every change is
// undone when the helper goes out of scope.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nimbrel::config::testing {

// Sets or unsets variables; the previous values come back on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // nullopt unsets.
  void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "nimbrel-config-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline const char* const kConfigVariables[] = {
    "NIMBREL_JSONRPC_URL",
    "NIMBREL_GATEWAY_ENV",
    "NIMBREL_OAUTH_BASE_URL",
    "QUIB_OAUTH_BASE_URL",
    "QUIB_RUNTIME_ENV",
    "NIMBREL_OAUTH_CLIENT_ID",
    "NIMBREL_SETTINGS_PATH",
    "NIMBREL_PARLEY_CLI_SETTINGS_PATH",
    "NIMBREL_BEARER_TOKEN",
    "NIMBREL_PAT_TOKEN",
    "NIMBREL_PARLEY_CLI_PAT_TOKEN",
    "NIMBREL_BEARER_TOKEN_FILE",
    "NIMBREL_PROTOCOL",
};

// Every variable the configuration reads is unset, and HOME is a fresh empty directory.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    for (const char* name : kConfigVariables) env.unset(name);
    env.set("HOME", home.path());
  }

  ScopedEnv env;
  TempDir home;
};

inline void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits of the path (no symlink following), or -1 when it is missing.
inline int modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace nimbrel::config::testing
