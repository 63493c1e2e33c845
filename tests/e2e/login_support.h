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

namespace nimbrel::e2e {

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

// A connected loopback client socket, closed on destruction.
class clientSocket {
 public:
  explicit clientSocket(int port);
  ~clientSocket();
  clientSocket(clientSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  clientSocket(const clientSocket&) = delete;
  clientSocket& operator=(const clientSocket&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Reads until the peer closes or the deadline passes.
  std::string readToEnd(std::chrono::milliseconds deadline);

 private:
  int fd_ = -1;
};

// Sends the bytes on a new connection and returns everything read until the server closes.
std::string rawRequest(int port, const std::string& bytes,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));
// The status code of a raw HTTP response; 0 when it is not one.
int responseStatus(const std::string& response);

int freePort();
bool acceptsConnections(int port);

// A listening socket on 127.0.0.1:port (0: the system picks), closed on destruction.
class loopbackListener {
 public:
  explicit loopbackListener(int port = 0);
  ~loopbackListener();
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> processArgs(pid_t pid);
pid_t parentOf(pid_t pid);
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
