/*
 * Checks the three file paths derived for a detached login, first over a table of settings paths
 * and states, then that a blank state is refused with a fixed message.
 */
#include <gtest/gtest.h>

#include <string>

#include "auth/detached_login.h"
#include "support/environment.h"

namespace nimbrel::auth {
namespace {

TEST(DetachedAuthLoginPaths, NamesFilesBesideTheSettingsFile) {
  support::ScopedEnv env;
  // The case starting with ~ expands against HOME, so HOME is pinned to keep the expected path the
  // same on every machine.
  env.set("HOME", "/home/u");
  struct {
    const char* settingsPath;
    const char* state;
    const char* stem;  // the expected paths without ".json", ".log", ".ready.json"
  } cases[] = {
      {"/a/b/settings.json", "Ab-9_x", "/a/b/auth-login-Ab-9_x"},
      // Separators, colon and space in the state must not escape the directory or split names.
      {"/a/b/settings.json", "x/y\\z:w v", "/a/b/auth-login-x_y_z_w_v"},
      {"/a/b/settings.json", "../..", "/a/b/auth-login-.._.."},
      {"/a//b/./c/../settings.json", "k", "/a/b/auth-login-k"},
      {"~/cfg/settings.json", "k", "/home/u/cfg/auth-login-k"},
      {"settings.json", "k", "auth-login-k"},
  };
  for (const auto& c : cases) {
    auto paths = detachedAuthLoginPaths(c.settingsPath, c.state);
    ASSERT_TRUE(paths) << c.settingsPath << " " << c.state;
    std::string stem = c.stem;
    EXPECT_EQ(paths->sessionPath, stem + ".json") << c.state;
    EXPECT_EQ(paths->logPath, stem + ".log") << c.state;
    EXPECT_EQ(paths->readyPath, stem + ".ready.json") << c.state;
  }
}

TEST(DetachedAuthLoginPaths, BlankStateFails) {
  // The last state mixes a tab with U+3000, the ideographic space, so blankness has to cover
  // Unicode white space and not only ASCII.
  for (const char* state : {"", "  ", "\t\u3000"}) {
    auto paths = detachedAuthLoginPaths("/a/settings.json", state);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message(), "oauth state is required");
  }
}

}  // namespace
}  // namespace nimbrel::auth
