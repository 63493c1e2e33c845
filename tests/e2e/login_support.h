// Shared by the login end-to-end tests: a browser stand-in, raw loopback clients, and the
// bookkeeping for detached helpers, which this process adopts as a subreaper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "httplib.h"
#include "support/loopback.h"

namespace nimbrel::e2e {

using support::acceptsConnections;
using support::clientSocket;
using support::freePort;
using support::loopbackListener;
using support::rawRequest;
using support::responseStatus;
using support::sendAll;

inline const std::string kVisitLine =
    "Please visit the following URL to complete Nimbrel PAT login:\n";

std::string failureDocument(const std::string& message);

// The PAT stored in a settings file's text; "" when there is none.
std::string patInSettings(const std::string& settingsText);

// The decoded value of a query parameter of `url`; "" when absent.
std::string queryParam(const std::string& url, const std::string& name);
int portOfURL(const std::string& url);

// GET as a browser would, following the portal's redirect to the callback when `follow`.
httplib::Result browse(const std::string& url, bool follow = true);

// Env for a CLI run against `sandbox` with HOME at `home`.
Env sandboxEnv(const std::string& home, const Sandbox& sandbox);

// Waits for an interactive login's two lines on standard error; the portal URL, or "".
std::string waitForPortalURL(StartedProcess& login);
// The same for a sign-in to an MCP server (--protocol mcp); the authorization URL, or "".
std::string waitForSignInURL(StartedProcess& login);

std::vector<std::string> processArgs(pid_t pid);
pid_t parentOf(pid_t pid);
// The state letter of /proc/PID/stat ('T' when stopped); '\0' when it is gone.
char processState(pid_t pid);
std::string fileMode(const std::string& path);

// Detached helpers outlive their launcher; as subreaper this process inherits them.
void becomeSubreaper();
// Kills and reaps every callback helper this process has adopted, and reaps any other adopted
// process that has ended.
void killAdoptedHelpers();

// A helper process by its id, killed and reaped on destruction unless it has ended.
class adoptedHelper {
 public:
  explicit adoptedHelper(pid_t pid) : pid_(pid) {}
  ~adoptedHelper();
  adoptedHelper(const adoptedHelper&) = delete;
  adoptedHelper& operator=(const adoptedHelper&) = delete;
  pid_t pid() const { return pid_; }
  // Not yet ended (reaps it when it has).
  bool running();
  // The exit status once the helper ends on its own; nullopt at the deadline.
  std::optional<int> waitExit(std::chrono::milliseconds deadline);

 private:
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace nimbrel::e2e
