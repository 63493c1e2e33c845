// A fixture for code that reads the environment and the home directory: every change is
// undone when the test ends.
#pragma once

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/files.h"

namespace nimbrel::config::testing {

using support::exists;
using support::modeOf;
using support::readText;
using support::ScopedEnv;
using support::TempDir;
using support::writeText;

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

}  // namespace nimbrel::config::testing
