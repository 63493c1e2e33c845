// One of our MCP test server scripts on Node.js (tests/mcp_servers), stopped on destruction.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "httplib.h"
#include "support/programs.h"

namespace nimbrel::e2e {

inline const std::string kNodeModules = NIMBREL_NODE_MODULES;

inline std::string findNode() { return support::findOnPath("node"); }

inline std::string serverScript(const std::string& name) {
  return std::string(NIMBREL_SOURCE_DIR) + "/tests/mcp_servers/" + name;
}

// One of our SDK server scripts, stopped on destruction.
class NodeServer {
 public:
  NodeServer(const std::string& script, std::vector<std::string> args = {}) {
    RunOptions options;
    options.args = {serverScript(script)};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = cleanEnv("/nonexistent");
    options.env["NODE_PATH"] = kNodeModules;
    process_ = std::make_unique<StartedProcess>(findNode(), options);
    // Node.js takes a while to start on a busy machine; the URL line says it listens (some
    // servers print other lines first).
    const std::string prefix = "http://127.0.0.1:";
    auto urlLine = [&]() -> std::string {
      const std::string& out = process_->out();
      std::size_t at = out.starts_with(prefix) ? 0 : out.find("\n" + prefix);
      if (at == std::string::npos) return "";
      if (at != 0) ++at;
      std::size_t end = out.find('\n', at);
      return end == std::string::npos ? "" : out.substr(at, end - at);
    };
    process_->waitForErr([&](const std::string&) { return !urlLine().empty(); },
                         std::chrono::seconds(60));
    url_ = urlLine();
    if (!url_.starts_with("http://127.0.0.1:")) {
      throw std::runtime_error("MCP test server did not start: " + process_->out() +
                               process_->err());
    }
  }
  const std::string& url() const { return url_; }

  // The requests it received: method, url, headers (never Authorization) and raw body.
  std::vector<base::JSONValue> requests() const { return log("/_requests"); }
  // What its tools recorded (started, cancelled, finished, ...).
  std::vector<base::JSONValue> events() const { return log("/_events"); }

 private:
  std::vector<base::JSONValue> log(const std::string& path) const {
    std::string origin = url_.substr(0, url_.rfind('/'));
    httplib::Client client(origin);
    auto res = client.Get(path);
    if (!res) throw std::runtime_error("cannot read the server's " + path);
    auto parsed = base::parseJSON(res->body, {.keepNumberText = true});
    return parsed && parsed->isArray() ? parsed->asArray() : std::vector<base::JSONValue>{};
  }

  std::unique_ptr<StartedProcess> process_;
  std::string url_;
};

// Tests on Node.js and the pinned MCP packages: skipped, saying what is missing, without them.
class NodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = support::missingMCPSDK(kNodeModules); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }

  // The built program with a fresh HOME; the servers it starts find the packages.
  RunResult run(std::vector<std::string> args, const Env& extra = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = cleanEnv(home_.path());
    options.env["NODE_PATH"] = kNodeModules;
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.deadline = std::chrono::milliseconds(60000);
    RunResult result = runCLI(options);
    EXPECT_FALSE(result.timedOut);
    return result;
  }

  TempDir home_;
};

}  // namespace nimbrel::e2e
