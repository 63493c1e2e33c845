// Shared by the end-to-end tests of signing in to protected MCP servers: reading documents and
// what the sandbox received, and a browser stand-in for its authorization server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "harness.h"
#include "httplib.h"

namespace nimbrel::e2e {

inline const std::string kCredentials = ".quib-agent/parley-media/mcp_credentials.json";

std::string originOf(const std::string& url);
std::optional<base::JSONValue> parseDocument(const std::string& text);
std::vector<std::string> keysOf(const base::JSONValue* object);
std::vector<std::string> texts(const base::JSONValue* array);
std::string textOf(const base::JSONValue* object, std::string_view member);

// The "error" of the failure document that ends standard error; expects exit status 1.
std::string failure(const RunResult& r);

// What the sandbox received on `path`, in order.
std::vector<base::JSONValue> received(const Sandbox& sandbox, const std::string& path);
// Token requests of one grant type the authorization server received at `tokenPath`.
long grantCount(const Sandbox& sandbox, const std::string& grantType,
                const std::string& tokenPath = "/as/token");

enum class browser { redirected, approve, deny, wrongState };

// Plays the user's browser from the authorization URL to the loopback callback; the response
// of the callback, or of the step that went wrong.
httplib::Result visit(const std::string& authorizationURL, browser how);

// The stored entry for `serverURL` in the credentials file at `path`; nullopt when none.
std::optional<base::JSONValue> storedEntry(const std::string& path, const std::string& serverURL);

// A fresh HOME per test (or per row, with freshHome) and the common command lines.
class signInFixture : public ::testing::Test {
 protected:
  RunOptions options(std::vector<std::string> args, const Env& extra = {}) const;
  RunResult run(std::vector<std::string> args, const Env& extra = {}) const;
  static std::vector<std::string> loginArgs(const std::string& url);
  static std::vector<std::string> toolCall(const std::string& url);

  std::string credentialsPath() const { return home_->file(kCredentials); }
  // The stored entry for `serverURL`; nullopt when there is none.
  std::optional<base::JSONValue> stored(const std::string& serverURL) const {
    return storedEntry(credentialsPath(), serverURL);
  }
  void freshHome() { home_ = std::make_unique<TempDir>(); }

  // Fills in what every run of a test needs beyond the clean environment.
  virtual void prepare(RunOptions&) const {}

  std::unique_ptr<TempDir> home_ = std::make_unique<TempDir>();
};

}  // namespace nimbrel::e2e
