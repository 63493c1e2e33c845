// Standard output that cannot take what the program prints: a full device, a closed stream,
// a file size limit hit in the middle of a large document, a pipe nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "login_support.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;

void stdoutOnDevFull() {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) ::_exit(125);
  ::dup2(fd, 1);
  ::close(fd);
}

void stdoutClosed() { ::close(1); }

// A pipe whose reading end is already gone.
void stdoutOnBrokenPipe() {
  int ends[2];
  if (::pipe(ends) != 0) ::_exit(125);
  ::close(ends[0]);
  ::dup2(ends[1], 1);
  ::close(ends[1]);
}

class OutputFailureTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, std::function<void()> inChild) {
    RunOptions o;
    o.args = std::move(args);
    o.env = cleanEnv(home.path());
    o.deadline = 30s;
    o.inChild = std::move(inChild);
    return runCLI(o);
  }

  TempDir home;
  const std::vector<std::string> dryRun{"tool",
                                        "echo",
                                        "--dry-run",
                                        "--bearer-token",
                                        "pat_t",
                                        "--jsonrpc-url",
                                        "http://127.0.0.1:1/rpc",
                                        "--input",
                                        R"({"x":1})"};
};

// What succeeds on a working stdout fails with the system's reason on one that takes nothing.
TEST_F(OutputFailureTest, UnwritableStdoutFailsWithTheReason) {
  struct Stream {
    const char* name;
    void (*setUp)();
    const char* reason;
  };
  const Stream streams[] = {
      {"/dev/full", stdoutOnDevFull, "No space left on device"},
      {"closed", stdoutClosed, "Bad file descriptor"},
  };
  struct Command {
    const char* name;
    std::vector<std::string> args;
  };
  const Command commands[] = {
      {"document", dryRun},
      {"help screen", {"auth", "help"}},
      {"version", {"--version"}},
  };
  for (const auto& command : commands) {
    auto fine = run(command.args, nullptr);
    ASSERT_EQ(fine.status, 0) << command.name << ": " << fine.err;
    ASSERT_NE(fine.out, "") << command.name;
    for (const auto& stream : streams) {
      auto r = run(command.args, stream.setUp);
      EXPECT_EQ(r.status, 1) << command.name << " on " << stream.name;
      EXPECT_EQ(r.err, failureDocument(std::string("failed to write to standard output: ") +
                                       stream.reason))
          << command.name << " on " << stream.name;
    }
  }
}

// A document larger than one piece of output: the first pieces fit under the limit, a later
// one does not, and that one failure is enough.
TEST_F(OutputFailureTest, FailureInALaterPieceOfALargeDocument) {
  const std::string input = home.file("input.json");
  writeText(input, R"({"x":")" + std::string(3 << 20, 'a') + R"("})");
  std::vector<std::string> args = dryRun;
  args.end()[-2] = "--input-file";
  args.back() = input;
  const std::string out = home.file("out.json");
  auto r = run(args, [&out] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(125);
    ::dup2(fd, 1);
    ::close(fd);
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails instead of the process dying
    rlimit limit{.rlim_cur = 2 << 20, .rlim_max = 2 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failureDocument("failed to write to standard output: File too large"));
  // The first piece did arrive: the failure really came later.
  EXPECT_EQ(readText(out).size(), std::size_t{2} << 20);
}

// A reader that went away (`| head`) ends the program by SIGPIPE, as usual for filters; a
// caller that ignores SIGPIPE gets the failure document instead.
TEST_F(OutputFailureTest, ClosedPipe) {
  auto killed = run(dryRun, [] {
    ::signal(SIGPIPE, SIG_DFL);
    stdoutOnBrokenPipe();
  });
  EXPECT_EQ(killed.status, 128 + SIGPIPE);
  EXPECT_EQ(killed.err, "");

  auto ignored = run(dryRun, [] {
    ::signal(SIGPIPE, SIG_IGN);
    stdoutOnBrokenPipe();
  });
  EXPECT_EQ(ignored.status, 1);
  EXPECT_EQ(ignored.err, failureDocument("failed to write to standard output: Broken pipe"));
}

// A command failing on its own keeps its own failure document.
TEST_F(OutputFailureTest, CommandFailureComesFirst) {
  auto r = run({"nope"}, stdoutOnDevFull);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("{\n  \"error\": \"unknown group: nope.")) << r.err;
}

}  // namespace
}  // namespace nimbrel::e2e
