#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "auth/login_session.h"
#include "base/format.h"
#include "base/text.h"

extern char** environ;

namespace nimbrel::auth {
namespace {

constexpr const char* kOpener = "xdg-open";

base::Error startError(int err) {
  if (err == ENOENT) {
    return base::Error(base::format("exec %q: executable file not found in $PATH", kOpener), err);
  }
  return base::Error(base::format("exec %q: %s", kOpener, base::toLowerASCII(std::strerror(err))),
                     err);
}

// Frees the spawn descriptors on every way out.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false;
  bool attrReady = false;
  ~spawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

base::Status openBrowser(const std::string& url) {
  spawnSetup setup;
  int err = posix_spawn_file_actions_init(&setup.actions);
  if (err == 0) {
    setup.actionsReady = true;
    err = posix_spawnattr_init(&setup.attr);
  }
  if (err == 0) {
    setup.attrReady = true;
    err = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (err == 0) err = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  // The browser must not hold on to our sockets (the callback server's connections).
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (err == 0) err = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK);
  if (err != 0) return std::unexpected(startError(err));

  std::string program = kOpener;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  err = posix_spawnp(&pid, kOpener, &setup.actions, &setup.attr, argv, environ);
  if (err != 0) return std::unexpected(startError(err));

  // Not waited for, but reaped whenever it ends so that no zombie is left behind.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace nimbrel::auth
