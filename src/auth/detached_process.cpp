#include "auth/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace nimbrel::auth {
namespace {

class ownedFd {
 public:
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// When a standard stream of the launcher is closed, an open() can land on 0, 1 or 2, and the
// dup2 file actions would then overwrite one descriptor with another.
base::Result<int> dupAboveStandardStreams(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0)
    return std::unexpected(base::systemError("fcntl F_DUPFD_CLOEXEC", std::to_string(fd), errno));
  return copy;
}

class spawnFileActions {
 public:
  spawnFileActions() { rc_ = posix_spawn_file_actions_init(&actions_); }
  ~spawnFileActions() {
    if (rc_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  int initError() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int rc_;
};

class spawnAttributes {
 public:
  spawnAttributes() { rc_ = posix_spawnattr_init(&attr_); }
  ~spawnAttributes() {
    if (rc_ == 0) posix_spawnattr_destroy(&attr_);
  }
  int initError() const { return rc_; }
  posix_spawnattr_t& get() { return attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

}  // namespace

base::Status configureDetachedCallbackCommand(posix_spawnattr_t& attr) {
  // The launcher's blocked signals are no business of the helper.
  sigset_t none;
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0)
    return std::unexpected(base::systemError("posix_spawnattr_setsigmask", "empty set", rc));
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK;
  if (int rc = posix_spawnattr_setflags(&attr, flags); rc != 0)
    return std::unexpected(base::systemError("posix_spawnattr_setflags", "POSIX_SPAWN_SETSID", rc));
  return {};
}

base::Result<std::string> ownExecutablePath() {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(base::systemError("readlink", "/proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<pid_t> startDetachedCallbackHelper(const std::string& executable,
                                                const std::string& sessionPath, int logFd) {
  // The helper gets exactly 0, 1 and 2. Whatever else this process holds, its own files or
  // descriptors its caller leaked into it, must not outlive the launcher: a caller reading its
  // stdout or stderr to the end would otherwise wait for the helper.
  int nullRaw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullRaw < 0) return std::unexpected(base::systemError("open", "/dev/null", errno));
  ownedFd nullOpen(nullRaw);
  auto nullFd = dupAboveStandardStreams(nullOpen.get());
  if (!nullFd) return std::unexpected(nullFd.error());
  ownedFd stdinFd(*nullFd);
  auto logCopy = dupAboveStandardStreams(logFd);
  if (!logCopy) return std::unexpected(logCopy.error());
  ownedFd outFd(*logCopy);

  spawnFileActions actions;
  if (int rc = actions.initError(); rc != 0)
    return std::unexpected(base::systemError("posix_spawn_file_actions_init", executable, rc));
  const std::pair<int, int> redirects[] = {{stdinFd.get(), 0}, {outFd.get(), 1}, {outFd.get(), 2}};
  for (auto [from, to] : redirects) {
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), from, to); rc != 0)
      return std::unexpected(
          base::systemError("posix_spawn_file_actions_adddup2", std::to_string(to), rc));
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
    return std::unexpected(base::systemError("posix_spawn_file_actions_addclosefrom_np", "3", rc));

  spawnAttributes attr;
  if (int rc = attr.initError(); rc != 0)
    return std::unexpected(base::systemError("posix_spawnattr_init", executable, rc));
  if (auto st = configureDetachedCallbackCommand(attr.get()); !st)
    return std::unexpected(st.error());

  std::vector<std::string> args{executable, "auth", "callback-helper", "--session-file",
                                sessionPath};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc =
          posix_spawn(&pid, executable.c_str(), actions.get(), &attr.get(), argv.data(), environ);
      rc != 0)
    return std::unexpected(base::systemError("posix_spawn", executable, rc));
  return pid;
}

}  // namespace nimbrel::auth
