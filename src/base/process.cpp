#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

extern char** environ;

namespace nimbrel::base {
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

// When a standard stream of this process is closed, an open() can land on 0, 1 or 2, and the
// dup2 file actions would then overwrite one descriptor with another.
Result<int> dupAboveStandardStreams(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0)
    return std::unexpected(systemError("fcntl F_DUPFD_CLOEXEC", std::to_string(fd), errno));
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
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

Error execError(const childProcess& child, int err) {
  const std::string& program = child.argv.front();
  if (!child.searchPath) return systemError("posix_spawn", program, err);
  if (err == ENOENT)
    return Error(format("exec %q: executable file not found in $PATH", program), err);
  return Error(format("exec %q: %s", program, toLowerASCII(std::strerror(err))), err);
}

std::vector<char*> trimmedEnvironment(const std::vector<std::string>& without) {
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const auto& w : without) dropped = dropped || name == w;
    if (!dropped) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace

Result<pid_t> spawnProcess(const childProcess& child) {
  if (child.argv.empty()) return fail("spawn: no program named");
  // Whatever else this process holds, its own files or descriptors its caller leaked into it,
  // must not reach the child: a caller reading our output to the end would wait for it too.
  int nullRaw = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullRaw < 0) return std::unexpected(systemError("open", "/dev/null", errno));
  ownedFd nullOpen(nullRaw);
  const int wanted[] = {child.stdinFd, child.stdoutFd, child.stderrFd};
  std::vector<std::unique_ptr<ownedFd>> copies;
  int sources[3];
  for (int stream = 0; stream < 3; ++stream) {
    auto copy = dupAboveStandardStreams(wanted[stream] < 0 ? nullOpen.get() : wanted[stream]);
    if (!copy) return std::unexpected(copy.error());
    copies.push_back(std::make_unique<ownedFd>(*copy));
    sources[stream] = *copy;
  }

  spawnFileActions actions;
  if (int rc = actions.initError(); rc != 0)
    return std::unexpected(systemError("posix_spawn_file_actions_init", "", rc));
  for (int stream = 0; stream < 3; ++stream) {
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), sources[stream], stream); rc != 0)
      return std::unexpected(
          systemError("posix_spawn_file_actions_adddup2", std::to_string(stream), rc));
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
    return std::unexpected(systemError("posix_spawn_file_actions_addclosefrom_np", "3", rc));

  spawnAttributes attr;
  if (int rc = attr.initError(); rc != 0)
    return std::unexpected(systemError("posix_spawnattr_init", "", rc));
  // This process's blocked signals are no business of the child.
  sigset_t none;
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigmask(attr.get(), &none); rc != 0)
    return std::unexpected(systemError("posix_spawnattr_setsigmask", "empty set", rc));
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (child.newSession) flags |= POSIX_SPAWN_SETSID;
  if (int rc = posix_spawnattr_setflags(attr.get(), flags); rc != 0)
    return std::unexpected(
        systemError("posix_spawnattr_setflags", child.newSession ? "POSIX_SPAWN_SETSID" : "", rc));

  std::vector<std::string> args = child.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env = trimmedEnvironment(child.withoutEnv);

  pid_t pid = 0;
  auto spawn = child.searchPath ? posix_spawnp : posix_spawn;
  if (int rc = spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), env.data()); rc != 0)
    return std::unexpected(execError(child, rc));
  return pid;
}

Result<std::string> ownExecutablePath() {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(systemError("readlink", "/proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace nimbrel::base
