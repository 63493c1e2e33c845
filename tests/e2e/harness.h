// Runs the built binaries as child processes with a controlled environment and a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "support/files.h"
#include "support/polling.h"

namespace nimbrel::e2e {

using support::readText;
using support::TempDir;
using support::waitUntil;
using support::writeText;

using Env = std::map<std::string, std::string>;

struct RunOptions {
  std::vector<std::string> args;
  Env env;                               // the child's whole environment
  std::optional<std::string> stdinText;  // piped then closed; nullopt: the null device
  std::string cwd;                       // empty: inherit
  std::chrono::milliseconds deadline{60000};
  // Runs in the child just before exec, after its streams are set up, for instance to redirect
  // or close one of them; only async-signal-safe calls belong here.
  std::function<void()> inChild;
};

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  bool timedOut = false;
  long maxRSSKB = 0;  // peak resident memory of the child
  std::string out;
  std::string err;
};

RunResult runProcess(const std::string& program, const RunOptions& options);
// A raw wait status as one number: the exit status, or 128+signal.
int exitStatusOf(int raw);
RunResult runCLI(const RunOptions& options);
std::string cliPath();
std::string sandboxPath();

// runCLI with `args` and a clean environment whose HOME is `home`; a run that outlives the
// default deadline fails the test.
RunResult runCLIAt(const std::string& home, std::vector<std::string> args);
// The "error" of the failure document on standard error, or a note that there was none.
std::string failureMessageOf(const RunResult& result);

// The success document on standard output, parsed with numbers kept as written; null when
// there is none.
base::JSONValue documentOf(const RunResult& result);
// The text of a tool result document's first content block, "" when it has none.
std::string firstContentText(const base::JSONValue& document);

// PATH of the test process and HOME set to `home`; no NIMBREL_*, QUIB_* or proxy variables.
Env cleanEnv(const std::string& home);

// A nimbrel-sandbox child on 127.0.0.1 with an ephemeral port; stopped on destruction.
class Sandbox {
 public:
  explicit Sandbox(std::vector<std::string> args = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::string& gatewayURL() const { return gatewayURL_; }
  const std::string& oauthBaseURL() const { return oauthBaseURL_; }
  // "" unless started with --mcp.
  const std::string& mcpURL() const { return mcpURL_; }
  pid_t pid() const { return pid_; }
  // GET on the sandbox's own origin (for instance /_sandbox/events); the body.
  std::string get(const std::string& path) const;
  // An empty POST on the sandbox's own origin; the status.
  int post(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string gatewayURL_;
  std::string oauthBaseURL_;
  std::string mcpURL_;
  std::string origin_;
};

// A child started without waiting for it, whose output is read as it comes (for instance to
// act on a line it prints while it keeps running). Killed and reaped on destruction.
class StartedProcess {
 public:
  // The child's standard input is the null device.
  StartedProcess(const std::string& program, const RunOptions& options);
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Reads output until `done(stderr so far)` holds or the deadline passes; whether it held.
  bool waitForErr(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));
  // Reads to the end and reaps the child, killing it when the deadline passes first.
  RunResult finish(std::chrono::milliseconds deadline = std::chrono::milliseconds(60000));
  const std::string& err() const { return result_.err; }
  const std::string& out() const { return result_.out; }

 private:
  // One round of reading, waiting at most `wait`; false once both streams are closed.
  bool pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  RunResult result_;
};

}  // namespace nimbrel::e2e
