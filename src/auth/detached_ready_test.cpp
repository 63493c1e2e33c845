/*
 * Runs the readiness handshake of a detached login on real files and processes. One side publishes
 * a ready record; the other keeps looking for it until it finds one with the expected process ID,
 * the process ends or the longest wait passes. The helper is played by this process, a thread or a
 * forked child, since a published record carries the PID of the process that writes it. Failure
 * messages are compared as text, so their wording, the last readiness error and the log path are
 * held fixed too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "auth/callback_helper.h"
#include "auth/detached_launcher.h"
#include "support/files.h"

namespace nimbrel::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Gives each test a fresh directory, so the ready file is absent until the test creates it. The
// log path is only text for the error messages; no log is created there.
class DetachedReady : public ::testing::Test {
 protected:
  // The stream is a temporary, so the text is flushed and the file closed before this returns. It
  // writes in place, unlike the publishing function, which goes through a .tmp file and a rename.
  void writeReady(const std::string& text) { std::ofstream(ready_) << text; }

  support::TempDir dir_;
  const std::string ready_ = dir_.file("auth-login-k.ready.json");
  const std::string log_ = "/s/auth-login-k.log";
};

TEST_F(DetachedReady, PublishedFileSatisfiesTheWait) {
  ASSERT_TRUE(writeDetachedAuthHelperReady(ready_, "http://127.0.0.1:4000/callback"));

  struct stat st;
  ASSERT_EQ(::stat(ready_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 leaves the record to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  std::ifstream in(ready_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.ends_with("}\n"));

  // A longest wait of zero still makes one attempt.
  auto ready = waitDetachedAuthHelperReady(ready_, log_, ::getpid(), 0ns);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->CallbackURL, "http://127.0.0.1:4000/callback");
  EXPECT_EQ(ready->PID, ::getpid());
  EXPECT_TRUE(std::regex_match(ready->CreatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << ready->CreatedAt;
}

TEST_F(DetachedReady, LeftOverFileGivesWayToTheHelpersOwn) {
  writeReady(R"({"callback_url": "http://127.0.0.1:1/callback", "pid": 1})");
  // A thread shares this process's PID, so the record it publishes carries the PID the wait
  // expects, while the left-over file names PID 1.
  std::thread helper([&] {
    std::this_thread::sleep_for(100ms);  // lets the wait see the left-over file first
    (void)writeDetachedAuthHelperReady(ready_, "http://127.0.0.1:4000/callback");
  });
  auto ready = waitDetachedAuthHelperReady(ready_, log_, ::getpid(), 20s);
  // Joined before the assertions, because a fatal one returns from the test, and destroying a
  // thread that is still joinable ends the program.
  helper.join();
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->CallbackURL, "http://127.0.0.1:4000/callback");
}

TEST_F(DetachedReady, FailuresNameTheLastReadinessError) {
  const std::string prefix =
      "detached oauth callback helper did not become ready within 200ms; last readiness error: ";
  const std::string suffix = "; log_path: " + log_;
  struct {
    const char* content;  // nullptr: no file
    const char* lastError;
  } cases[] = {
      // A left-over or foreign file must never be accepted.
      {R"({"callback_url": "http://127.0.0.1:4000/callback", "pid": 1234})",
       "readiness pid mismatch: got 1234, want 999"},
      {R"({"callback_url": " \t", "pid": 999})", "readiness callback_url is empty"},
      {R"({"pid": 999})", "readiness callback_url is empty"},
      {"[999]", "want a JSON object, got array"},
      {R"({"pid": "999"})", R"("pid": want an integer, got string)"},
  };
  // Each round overwrites the same file. Nothing is started for PID 999, so the wait has no ending
  // to report and runs its full 200ms: in the first row 1234 differs from 999 at every attempt,
  // and that mismatch becomes the last error.
  for (const auto& c : cases) {
    writeReady(c.content);
    auto ready = waitDetachedAuthHelperReady(ready_, log_, 999, 200ms);
    ASSERT_FALSE(ready) << c.content;
    EXPECT_EQ(ready.error().message(), prefix + c.lastError + suffix);
  }
}

TEST_F(DetachedReady, NoFileFailsAfterTheLongestWait) {
  auto start = std::chrono::steady_clock::now();
  auto ready = waitDetachedAuthHelperReady(ready_, log_, 999, 200ms);
  // Only a lower bound is checked, as a busy machine can stretch the wait. A missing file is
  // normal before the helper listens, so the message below has no last readiness error.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(),
            "detached oauth callback helper did not become ready within 200ms; log_path: " + log_);
}

// A helper that has ended will never become ready: the wait says how it ended without waiting
// out its span (a minute here, which a broken wait would run to its end).
TEST_F(DetachedReady, EndedHelperFailsTheWaitWithItsStatus) {
  struct {
    const char* name;
    void (*child)();
    const char* ending;
  } cases[] = {
      {"exit", [] { ::_exit(3); }, "exited with status 3"},
      {"signal", [] { ::raise(SIGKILL); }, "ended by signal 9"},
  };
  for (const auto& c : cases) {
    // PID 1 can never match the child, so this record cannot end the wait early and the child's
    // own ending has to.
    writeReady(R"({"callback_url": "http://127.0.0.1:4000/callback", "pid": 1})");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Both functions end the process, so the child never runs the rest of the test. _exit also
    // skips the exit handlers and the stream buffers that fork copied from the parent.
    if (child == 0) c.child();
    auto ready = waitDetachedAuthHelperReady(ready_, log_, child, 60s);
    ASSERT_FALSE(ready) << c.name;
    EXPECT_EQ(ready.error().message(), std::string("detached oauth callback helper ") + c.ending +
                                           " before it became ready; log_path: " + log_)
        << c.name;
    // Reaped by the wait.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << c.name;
  }
}

// A ready file written before the helper ended still counts.
TEST_F(DetachedReady, ReadyFileOfAnEndedHelperIsAccepted) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Published from inside the child so that the record carries the child's PID; the exit status
    // tells the parent whether it worked.
    bool ok = static_cast<bool>(writeDetachedAuthHelperReady(ready_, "http://127.0.0.1:4000/cb"));
    ::_exit(ok ? 0 : 1);
  }
  // Ended, and left for the wait to reap.
  siginfo_t info{};
  // WEXITED makes this block until the child has ended, and WNOWAIT leaves its status to be
  // collected again. The file is therefore complete, and the helper gone, before the wait starts.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_status, 0);
  auto ready = waitDetachedAuthHelperReady(ready_, log_, child, 60s);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->PID, child);
}

TEST_F(DetachedReady, ReadErrorOtherThanMissingIsReported) {
  // A directory at the ready path gives a read error other than a missing file, so the message has
  // to carry it.
  std::filesystem::create_directory(ready_);
  auto ready = waitDetachedAuthHelperReady(ready_, log_, 999, 0ns);
  ASSERT_FALSE(ready);
  EXPECT_THAT(ready.error().message(),
              StartsWith("detached oauth callback helper did not become ready within 0s; last "
                         "readiness error: "));
  EXPECT_THAT(ready.error().message(), HasSubstr("is a directory"));
}

TEST_F(DetachedReady, BlankReadyPathFails) {
  auto ready = waitDetachedAuthHelperReady(" ", log_, 999, 0ns);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "detached oauth callback readiness path is required");
}

TEST_F(DetachedReady, PublishFailures) {
  // A blank path publishes nothing.
  ASSERT_TRUE(writeDetachedAuthHelperReady("  ", "http://127.0.0.1:4000/callback"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // The .tmp file is opened first, so the error names that path and not r.json.
  auto missingDir = writeDetachedAuthHelperReady(dir_.path() + "/none/r.json", "u");
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().message(), "write detached oauth callback readiness: open " +
                                              dir_.path() +
                                              "/none/r.json.tmp: no such file or directory");

  // A non-empty directory at the ready path cannot be replaced; the written temporary file stays.
  std::filesystem::create_directories(ready_ + "/x");
  // Writing the temporary file succeeds here and only the rename fails, which is why the message
  // starts with "publish" instead of "write".
  auto blocked = writeDetachedAuthHelperReady(ready_, "u");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "publish detached oauth callback readiness: rename " +
                                           ready_ + ".tmp " + ready_ + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_regular_file(ready_ + ".tmp"));
}

}  // namespace
}  // namespace nimbrel::auth
