/*
 * Starts child processes with exactly the descriptors, directory, environment and signal mask
 * asked for, and later tells how they ended. Spawning prepares everything in the parent, with
 * small owner classes releasing each resource on every return path, and then makes a single
 * posix_spawn call. Afterwards a caller can wait on a descriptor or peek at the exit without
 * consuming it, and finally reap the child, which frees its pid.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

extern char** environ;

namespace nimbrel::base {
namespace {

// Closes its descriptor on destruction. Copying is disabled because two owners would close the
// same number twice, and the second close could hit an unrelated file.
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
  // Takes the lowest free number from 3 up. Suppose the child's stdout is to be our 2 and its
  // stderr our 1: without copies, the first dup2 would overwrite 1 before the second one reads it.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0)
    return std::unexpected(systemError("fcntl F_DUPFD_CLOEXEC", std::to_string(fd), errno));
  return copy;
}

// A constructor cannot return an error, so the result of init is kept. Check initError() before
// using get(); destruction skips an object that was never initialised.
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

// Follows the same pattern as spawnFileActions: check initError() first, and destroy only what was
// initialised.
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

// Takes the error number as an argument because the posix_spawn functions return it instead of
// setting errno. argv must not be empty, which spawnProcess checks at its start.
Error execError(const childProcess& child, int err) {
  const std::string& program = child.argv.front();
  if (!child.searchPath) return systemError("posix_spawn", program, err);
  // A name with a slash is not looked up, so "not in $PATH" would mislead.
  if (err == ENOENT && program.find('/') == std::string::npos)
    return Error(format("exec %q: executable file not found in $PATH", program), err);
  return Error(format("exec %q: %s", program, toLowerASCII(std::strerror(err))), err);
}

// `entries` must outlive the result.
std::vector<char*> trimmedEnvironment(const std::vector<std::string>* entries,
                                      const std::vector<std::string>& without) {
  std::vector<char*> env;
  auto keep = [&](char* entry) {
    std::string_view text(entry);
    // An entry without '=' counts as a name in full. Names must match exactly: "FOO" in `without`
    // drops FOO=1 but keeps FOOBAR=1.
    std::string_view name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const auto& w : without) dropped = dropped || name == w;
    if (!dropped) env.push_back(entry);
  };
  if (entries != nullptr) {
    for (const auto& entry : *entries) keep(const_cast<char*>(entry.c_str()));
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) keep(*entry);
  }
  // The spawn call finds the end of the list by this null pointer.
  env.push_back(nullptr);
  return env;
}

// The directory is opened here rather than named to the spawn, so that a missing or
// unusable one is reported as such and not taken for a missing program.
Result<int> openWorkingDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("chdir", dir, errno));
  ownedFd opened(fd);
  // Opening with O_PATH does not check search permission on the directory itself, so it is tested
  // here, where the error can still name the directory.
  if (::access(dir.c_str(), X_OK) != 0) return std::unexpected(systemError("chdir", dir, errno));
  // The caller owns the copy, while `opened` closes the original. Being 3 or higher, the copy is
  // not overwritten when the child's standard streams are put in place.
  return dupAboveStandardStreams(fd);
}

std::optional<childExit> exitOf(const siginfo_t& info) {
  // With WNOHANG, waitid succeeds even if the child is still running and leaves si_pid at 0. This
  // relies on the caller having zeroed `info`.
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return childExit{.status = info.si_status};
  // What remains is a child killed by a signal, with or without a core dump; si_status then holds
  // the signal number.
  return childExit{.signal = info.si_status};
}

// A /proc/<pid>/stat line: "pid (name) state ppid pgrp ...", where the name may hold anything.
bool isLiveMember(std::string_view stat, pid_t pgid) {
  // The last parenthesis is the one that counts, since the name may contain some itself. In "12
  // (a) b) S 1 12" the state is S, and the scan of the rest skips the parent 1 and reads group 12.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  // Zombies and dead processes keep their entry until they are reaped, but they no longer run
  // anything.
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  std::string rest(stat.substr(close + 3));
  long pgrp = 0;
  if (std::sscanf(rest.c_str(), "%*d %ld", &pgrp) != 1) return false;
  return pgrp == pgid;
}

}  // namespace

// Returns the pid of the started child, which the caller has to reap. The descriptors in `child`
// stay open and remain the caller's, since only copies are used here.
Result<pid_t> spawnProcess(const childProcess& child) {
  if (child.argv.empty()) return fail("spawn: no program named");
  // Whatever else this process holds, its own files or descriptors its caller leaked into it,
  // must not reach the child: a caller reading our output to the end would wait for it too.
  int nullRaw = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullRaw < 0) return std::unexpected(systemError("open", "/dev/null", errno));
  ownedFd nullOpen(nullRaw);
  // A negative descriptor stands for the null device, so the child always gets all three streams.
  const int wanted[] = {child.stdinFd, child.stdoutFd, child.stderrFd};
  std::vector<std::unique_ptr<ownedFd>> copies;
  int sources[3];
  for (int stream = 0; stream < 3; ++stream) {
    auto copy = dupAboveStandardStreams(wanted[stream] < 0 ? nullOpen.get() : wanted[stream]);
    if (!copy) return std::unexpected(copy.error());
    // The owners keep the copies open until this function returns, after the spawn has used them;
    // `sources` holds only the bare numbers.
    copies.push_back(std::make_unique<ownedFd>(*copy));
    sources[stream] = *copy;
  }

  spawnFileActions actions;
  if (int rc = actions.initError(); rc != 0)
    return std::unexpected(systemError("posix_spawn_file_actions_init", "", rc));
  // The child carries out file actions in the order they are added: streams first, then the
  // directory, then closing everything from 3 up. Closing earlier would take away the copies and
  // the directory descriptor. As each source is 3 or higher, dup2 really duplicates it and the
  // result is not close-on-exec.
  for (int stream = 0; stream < 3; ++stream) {
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), sources[stream], stream); rc != 0)
      return std::unexpected(
          systemError("posix_spawn_file_actions_adddup2", std::to_string(stream), rc));
  }
  std::unique_ptr<ownedFd> dir;
  if (!child.cwd.empty()) {
    auto fd = openWorkingDirectory(child.cwd);
    if (!fd) return std::unexpected(fd.error());
    dir = std::make_unique<ownedFd>(*fd);
    if (int rc = posix_spawn_file_actions_addfchdir_np(actions.get(), dir->get()); rc != 0)
      return std::unexpected(systemError("posix_spawn_file_actions_addfchdir_np", child.cwd, rc));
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
  // The mask set above takes effect only with this flag.
  short flags = POSIX_SPAWN_SETSIGMASK;
  std::string flagNames;
  if (child.newSession) {
    flags |= POSIX_SPAWN_SETSID;
    flagNames = "POSIX_SPAWN_SETSID";
  } else if (child.newProcessGroup) {
    // A session leader may not change its group, so the two flags never go together.
    flags |= POSIX_SPAWN_SETPGROUP;
    flagNames = "POSIX_SPAWN_SETPGROUP";
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    if (int rc = posix_spawnattr_setpgroup(attr.get(), 0); rc != 0)
      return std::unexpected(systemError("posix_spawnattr_setpgroup", "0", rc));
  }
  if (int rc = posix_spawnattr_setflags(attr.get(), flags); rc != 0)
    return std::unexpected(systemError("posix_spawnattr_setflags", flagNames, rc));

  // The argument array needs writable char pointers, so they point into this copy. It must stay
  // alive and unchanged until the spawn call returns.
  std::vector<std::string> args = child.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env =
      trimmedEnvironment(child.environment ? &*child.environment : nullptr, child.withoutEnv);

  pid_t pid = 0;
  auto spawn = child.searchPath ? posix_spawnp : posix_spawn;
  // The return code also covers a failed exec or file action in the child with glibc, so a missing
  // program is reported here and not as an odd exit status.
  if (int rc = spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), env.data()); rc != 0)
    return std::unexpected(execError(child, rc));
  return pid;
}

// readlink adds no terminator and cuts a long path without an error. A completely filled buffer
// may therefore be a cut path: 256 bytes read into 256 leads to another try with 512.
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

// A nonzero signal decides the wording, and the status is then ignored.
std::string exitText(const childExit& end) {
  if (end.signal != 0) return format("was killed by signal %d", end.signal);
  return format("exited with status %d", end.status);
}

// Gives a descriptor that becomes readable when the process ends and that the caller must close. A
// result of -1 is not an error but means that no such descriptor is available here.
Result<int> openExitFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
  // Older kernels and some sandboxes: the caller polls instead.
  if (errno == ENOSYS || errno == EPERM) return -1;
  return std::unexpected(systemError("pidfd_open", std::to_string(pid), errno));
#else
  (void)pid;
  return -1;
#endif
}

// WNOWAIT leaves the child waitable, so reapChild can still collect it afterwards. An empty result
// means it has not ended yet.
Result<std::optional<childExit>> peekExit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(systemError("waitid", std::to_string(pid), errno));
  }
  return exitOf(info);
}

// Blocks until the child ends and frees its pid, which the system may then give to another
// process, so the pid must not be used afterwards. A wait interrupted by a signal is simply
// repeated.
Result<childExit> reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(systemError("waitpid", std::to_string(pid), errno));
  }
  if (WIFSIGNALED(status)) return childExit{.signal = WTERMSIG(status)};
  return childExit{.status = WEXITSTATUS(status)};
}

bool groupHasLiveMembers(pid_t pgid) {
  // Signal 0 only tests whether the group exists. Any error other than ESRCH, such as EPERM,
  // proves nothing about its absence, so the search goes on. Zombies also keep a group in
  // existence, hence the look at each process below.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  // Without /proc nothing tells a zombie apart, so the group counts as alive.
  if (proc == nullptr) return true;
  bool live = false;
  while (!live) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    // Process directories are named by number; the other entries of /proc are skipped.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended while we looked
    // The state and group stand near the start of the line, so one short read is enough.
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) live = isLiveMember(std::string_view(buf, static_cast<std::size_t>(n)), pgid);
  }
  ::closedir(proc);
  // False here means that the whole of /proc was listed without finding a running member; the loop
  // stops at the first one it finds.
  return live;
}

}  // namespace nimbrel::base
