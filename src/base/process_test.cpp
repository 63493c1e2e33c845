/*
 * Starts real child processes and checks what they inherit, which session they land in and how a
 * failed start reads. The first two tests go through outputOf(), which returns the child's text,
 * or a failure text that cannot equal what they expect. The others call the functions under test
 * directly. Since spawnProcess() does not wait, a started child is reaped here with waitpid().
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/environment.h"

namespace nimbrel::base {
namespace {

// Runs the child with its stdout (and stderr) on a pipe; everything it wrote once it ended.
std::string outputOf(childProcess child, bool stderrToo = false) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
  child.stdoutFd = pipeFds[1];
  if (stderrToo) child.stderrFd = pipeFds[1];
  auto pid = spawnProcess(child);
  ::close(pipeFds[1]);
  if (!pid) {
    ::close(pipeFds[0]);
    return "spawn failed: " + pid.error().message();
  }
  std::string out;
  char buf[512];
  // Reading stops at end of file, which comes once no write end is left open. Our own copy
  // therefore has to be closed before this loop, or read() would block for good.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipeFds[0]);
  ::waitpid(*pid, nullptr, 0);
  return out;
}

TEST(SpawnProcess, ChildGetsOnlyItsThreeStreams) {
  // Not close-on-exec, as a careless caller might leave one.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  // $$ is the shell's own pid, so the -e test looks into the shell's descriptor table for the
  // leaked number. readlink inherits the shell's stdin and so shows where that points.
  std::string script = "/usr/bin/readlink /proc/self/fd/0; echo err >&2; [ -e /proc/$$/fd/" +
                       std::to_string(leaked[1]) + " ] && echo leaked; exit 0";
  std::string out = outputOf({.argv = {"/bin/sh", "-c", script}}, true);
  ::close(leaked[0]);
  ::close(leaked[1]);
  EXPECT_EQ(out, "/dev/null\nerr\n");
}

TEST(SpawnProcess, NamedVariablesAreLeftOut) {
  support::ScopedEnv env;
  env.set("NIMBREL_PROCESS_TEST_SECRET", "s");
  env.set("NIMBREL_PROCESS_TEST_KEPT", "k");
  std::string out = outputOf({
      .argv = {"/bin/sh", "-c",
               "printf '%s|%s' \"${NIMBREL_PROCESS_TEST_SECRET-unset}\" "
               "\"${NIMBREL_PROCESS_TEST_KEPT-unset}\""},
      .withoutEnv = {"NIMBREL_PROCESS_TEST_SECRET"},
  });
  EXPECT_EQ(out, "unset|k");
}

TEST(SpawnProcess, NewSessionLeavesOurs) {
  auto pid = spawnProcess({.argv = {"/bin/sleep", "30"}, .newSession = true});
  ASSERT_TRUE(pid) << pid.error().message();
  // Asked while the child still sleeps, because the id of a reaped process can no longer be looked
  // up. A session's leader has a session id equal to its pid.
  pid_t sid = ::getsid(*pid);
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  EXPECT_EQ(sid, *pid);
}

TEST(SpawnProcess, FailuresNameTheStep) {
  struct Case {
    childProcess child;
    std::string message;
  } cases[] = {
      // looked up in PATH, reported as a shell would
      {{.argv = {"nimbrel-no-such-program"}, .searchPath = true},
       "exec \"nimbrel-no-such-program\": executable file not found in $PATH"},
      {{.argv = {"/nonexistent/program"}},
       "posix_spawn /nonexistent/program: no such file or directory"},
      // a stream that is not open fails before anything is started
      {{.argv = {"/bin/true"}, .stdoutFd = 1000},
       "fcntl F_DUPFD_CLOEXEC 1000: bad file descriptor"},
      {{}, "spawn: no program named"},
  };
  for (const auto& c : cases) {
    auto pid = spawnProcess(c.child);
    ASSERT_FALSE(pid) << c.message;
    EXPECT_EQ(pid.error().message(), c.message);
  }
}

TEST(OwnExecutablePath, IsThisProgram) {
  auto path = ownExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  // Just the file name is compared, since the build directory varies; renaming the test binary
  // breaks this check.
  EXPECT_TRUE(path->ends_with("/nimbrel_base_test")) << *path;
}

}  // namespace
}  // namespace nimbrel::base
