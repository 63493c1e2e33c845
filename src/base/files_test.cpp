/*
 * Exercises the file helpers on a real file system. Each file test works inside its own TempDir
 * and judges the outcome by contents, permission bits and the number of directory entries, while
 * the path helpers are checked on text alone. The failing write runs in a forked child, so its
 * size limit does not reach the test process.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "support/files.h"

namespace nimbrel::base {
namespace {

using support::modeOf;
using support::TempDir;

TEST(Paths, CleanJoinDir) {
  // A ".." cancels the name before it: in "a/../.." the first cancels "a" and the second has
  // nothing left to cancel, so it stays. At the root it is dropped, and "~" is a name like others.
  struct Case {
    const char* in;
    const char* clean;
  } cases[] = {{"", "."},    {"/", "/"},        {"a//b/./c/", "a/b/c"}, {"/a/../b", "/b"},
               {"/..", "/"}, {"a/../..", ".."}, {"~/a/../b", "~/b"},    {"./x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(joinPath("/home/u/", "/a//b.json"), "/home/u/a/b.json");
  EXPECT_EQ(dirName("/home/u/s.json"), "/home/u");
  EXPECT_EQ(dirName("s.json"), ".");
}

TEST(Files, ReadErrorsUseTheSystemWords) {
  TempDir dir;
  auto missing = readFile(dir.path() + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/nope: no such file or directory");
  // Opening a directory read-only succeeds and only the read fails, so the message starts with
  // "read" where the missing file gave "open".
  auto directory = readFile(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_FALSE(isNotFound(directory.error()));
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(Files, ReplaceKeepsModeAndLinkAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string target = dir.path() + "/real.json";
  // The umask may clear bits of the create mode, so the chmod below sets 0640 again. It has to
  // differ from the 0600 default for the later check to prove that the mode was kept.
  ASSERT_TRUE(writeFile(target, "old", 0640));
  ::chmod(target.c_str(), 0640);
  std::string link = dir.path() + "/link.json";
  // The link text is relative, so it resolves against the link's directory, not the working
  // directory.
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);

  ASSERT_TRUE(replaceFileAtomically(link, "new"));
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(modeOf(target), 0640);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  // The target and the link; a temporary file left behind would make three.
  EXPECT_EQ(entries, 2);

  std::string fresh = dir.path() + "/fresh.json";
  ASSERT_TRUE(replaceFileAtomically(fresh, "x"));
  EXPECT_EQ(modeOf(fresh), 0600);
}

TEST(Files, FailedReplaceLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  std::string target = dir.path() + "/s.json";
  ASSERT_TRUE(writeFile(target, "old"));
  // A file size limit makes the write fail part-way, as a full disk would.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process; ignored, it lets the write return EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The 1 MiB text exceeds the 4096-byte limit. Exit status 0 means the replacement failed as
    // wanted. _exit runs no destructors, so the child does not destroy its copy of `dir` while the
    // parent still needs the directory.
    _exit(replaceFileAtomically(target, std::string(1 << 20, 'x')) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the replacement should have failed";
  EXPECT_EQ(*readFile(target), "old");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, MakeDirectoriesCreatesParentsWithMode) {
  TempDir dir;
  std::string deep = dir.path() + "/a/b/c";
  ASSERT_TRUE(makeDirectories(deep, 0700));
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0700);
  EXPECT_EQ(modeOf(deep), 0700);
  EXPECT_TRUE(makeDirectories(deep, 0700));  // existing is fine
  // A plain file in a parent's place cannot hold a directory, so this must fail.
  ASSERT_TRUE(writeFile(dir.path() + "/f", ""));
  EXPECT_FALSE(makeDirectories(dir.path() + "/f/g").has_value());
}

}  // namespace
}  // namespace nimbrel::base
