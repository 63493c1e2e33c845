// auth login --detach: hands the wait for the browser to a helper process and returns at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "auth/callback_server.h"
#include "auth/detached_login.h"
#include "auth/detached_process.h"
#include "auth/login_session.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "base/text.h"

namespace nimbrel::auth {
namespace {

constexpr std::chrono::seconds helperReadyWait{5};
constexpr std::chrono::milliseconds readyPollInterval{50};

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

// The session file holds the code verifier: once written, it goes again on every failure.
class sessionFileRemover {
 public:
  explicit sessionFileRemover(std::string path) : path_(std::move(path)) {}
  ~sessionFileRemover() {
    if (!path_.empty()) (void)base::removeFile(path_);
  }
  sessionFileRemover(const sessionFileRemover&) = delete;
  sessionFileRemover& operator=(const sessionFileRemover&) = delete;
  // The running helper owns it from now on and removes it itself.
  void handOver() { path_.clear(); }

 private:
  std::string path_;
};

// How a helper that is no longer running ended, reaping it; nullopt while it runs (or when
// `pid` is no child of this process).
std::optional<std::string> helperEnding(int64_t pid) {
  if (pid <= 0) return std::nullopt;  // waitpid would take any child
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(static_cast<pid_t>(pid), &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  if (WIFSIGNALED(raw)) return base::format("ended by signal %d", WTERMSIG(raw));
  return base::format("exited with status %d", WEXITSTATUS(raw));
}

base::Status probeCallbackPort(std::string_view callbackAddr) {
  auto fd = listenTCP(callbackAddr);
  if (!fd) return std::unexpected(formatOAuthCallbackListenError(callbackAddr, fd.error()));
  if (::close(*fd) != 0) {
    return base::fail("oauth callback probe close failed: %w",
                      base::systemError("close tcp", callbackAddr, errno));
  }
  return {};
}

}  // namespace

base::Result<detachedOAuthLoginReady> waitDetachedAuthHelperReady(
    const std::string& readyPath, std::string_view logPath, int64_t expectedPID,
    std::chrono::nanoseconds longestWait) {
  if (base::isBlank(readyPath))
    return base::fail("detached oauth callback readiness path is required");
  auto deadline = std::chrono::steady_clock::now() + longestWait;
  std::optional<base::Error> lastError;
  while (true) {
    // Looked at before the ready file, so a file the helper wrote just before it ended counts.
    std::optional<std::string> ended = helperEnding(expectedPID);
    auto content = base::readFile(readyPath);
    if (!content) {
      if (!base::isNotFound(content.error())) lastError = content.error();
    } else if (auto ready = parseDetachedOAuthLoginReady(*content); !ready) {
      lastError = ready.error();
    } else if (ready->PID != expectedPID) {
      lastError =
          base::errorf("readiness pid mismatch: got %d, want %d",
                       static_cast<long long>(ready->PID), static_cast<long long>(expectedPID));
    } else if (base::isBlank(ready->CallbackURL)) {
      lastError = base::errorf("readiness callback_url is empty");
    } else {
      return *ready;
    }
    if (ended) {
      return base::fail("detached oauth callback helper %s before it became ready; log_path: %s",
                        *ended, logPath);
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(readyPollInterval);
  }
  if (lastError) {
    return base::fail(
        "detached oauth callback helper did not become ready within %s; last readiness error: "
        "%w; log_path: %s",
        longestWait, *lastError, logPath);
  }
  return base::fail("detached oauth callback helper did not become ready within %s; log_path: %s",
                    longestWait, logPath);
}

base::Result<detachedLoginStarted> startDetachedAuthLogin(const detachedLoginRequest& request) {
  auto callbackURL = oauthCallbackURLForAddr(request.callbackAddr);
  if (!callbackURL) return std::unexpected(callbackURL.error());
  if (auto probed = probeCallbackPort(request.callbackAddr); !probed)
    return std::unexpected(probed.error());

  // An MCP sign-in's URL names the client the helper registers, so the helper builds it.
  std::string portalURL;
  if (!request.mcpSignIn) {
    auto built =
        buildCallbackPATPortalURL(request.oauthBaseURL, *callbackURL, request.clientID,
                                  request.state, request.codeVerifier, request.codeChallenge);
    if (!built) return std::unexpected(built.error());
    portalURL = std::move(*built);
  }

  auto paths = detachedAuthLoginPaths(request.settingsPath, request.state);
  if (!paths) return std::unexpected(paths.error());
  if (auto made = base::makeDirectories(base::dirName(paths->sessionPath), 0700); !made)
    return std::unexpected(made.error());
  // A ready file from an earlier run must never be mistaken for this helper's.
  (void)base::removeFile(paths->readyPath);

  const int64_t timeoutSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count();
  detachedOAuthLoginSession session{
      .State = request.state,
      .CodeVerifier = request.codeVerifier,
      .CodeChallenge = request.codeChallenge,
      .OAuthBaseURL = request.oauthBaseURL,
      .JSONRPCURL = request.jsonrpcURL,
      .CallbackAddr = request.callbackAddr,
      .ClientID = request.clientID,
      .SettingsPath = request.settingsPath,
      .GatewayEnv = request.gatewayEnv,
      .TimeoutSeconds = timeoutSeconds,
      .CreatedAt = base::utcTimeText(),
      .ReadyPath = paths->readyPath,
      .CredentialsPath = request.credentialsPath,
  };
  if (request.mcpSignIn) session.MCPSignIn = toJSON(*request.mcpSignIn);
  // The code verifier travels only in this file (0600 in the settings directory), never on
  // the helper's command line where any local user could read it.
  sessionFileRemover removeSession(paths->sessionPath);
  if (auto written = base::writeFile(paths->sessionPath,
                                     base::writeIndentedJSON(toJSON(session)) + "\n", 0600);
      !written)
    return std::unexpected(written.error());

  auto logFd = base::openAppend(paths->logPath, 0600);
  if (!logFd) return std::unexpected(logFd.error());
  fdCloser logCloser(*logFd);

  auto executable = base::ownExecutablePath();
  if (!executable) return std::unexpected(executable.error());
  auto pid = startDetachedCallbackHelper(*executable, paths->sessionPath, *logFd);
  if (!pid) return base::fail("start detached oauth callback helper: %w", pid.error());

  auto ready = waitDetachedAuthHelperReady(paths->readyPath, paths->logPath, *pid, helperReadyWait);
  if (!ready) {
    // Only a helper still running is killed: one that ended was reaped, and its id may already
    // be another process's.
    if (::waitpid(*pid, nullptr, WNOHANG) == 0) ::kill(*pid, SIGKILL);
    return std::unexpected(ready.error());
  }
  if (request.mcpSignIn) {
    if (base::isBlank(ready->AuthorizationURL)) {
      if (::waitpid(*pid, nullptr, WNOHANG) == 0) ::kill(*pid, SIGKILL);
      return base::fail("detached oauth callback helper named no authorization URL; log_path: %s",
                        paths->logPath);
    }
    portalURL = ready->AuthorizationURL;
  }
  removeSession.handOver();
  // The helper is never waited for: this process exits right after, and the helper is
  // re-parented then.

  return detachedLoginStarted{
      .portalURL = portalURL,
      .callbackURL = ready->CallbackURL,
      .helperPID = *pid,
      .logPath = paths->logPath,
      .timeoutSeconds = timeoutSeconds,
  };
}

}  // namespace nimbrel::auth
