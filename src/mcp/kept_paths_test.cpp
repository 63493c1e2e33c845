/*
 * Exercises the name check, the choice and checking of the session folder, and the record's JSON
 * form. The folder test works on a real temporary directory and steers keptSessionDir() through
 * the environment variables it reads.
 */
#include "mcp/kept_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_writer.h"
#include "support/environment.h"
#include "support/files.h"

namespace nimbrel::mcp {
namespace {

// The table holds both sides of the length limit, 64 and 65 characters. The last case passes its
// length of 5 explicitly, as the string would otherwise end at its NUL byte and be the valid name
// "nul".
TEST(KeptPaths, SessionNamesAreSafeFileNames) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"work", true},
      {"a.b_c-9", true},
      {std::string(64, 'x'), true},
      {"", false},
      {".hidden", false},
      {"../up", false},
      {"a/b", false},
      {"sp ace", false},
      {std::string(65, 'x'), false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0x", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkSessionName(c.name).has_value(), c.ok);
  }
}

// The folder's sockets act for the user: it must be theirs alone.
TEST(KeptPaths, TheFolderIsPrivate) {
  support::TempDir runtime;
  support::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path());
  auto dir = keptSessionDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, runtime.file("nimbrel-cli"));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The folder now exists, so the second call gets past mkdir and has to refuse it for its mode
  // alone.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  auto open = keptSessionDir();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(),
            "session folder " + *dir + " may be entered by other users (mode 755); make it 0700");

  // Without the runtime variable TMPDIR decides. The user ID in the name makes this a new folder,
  // so the one opened up above is not in the way.
  env.unset("XDG_RUNTIME_DIR");
  env.set("TMPDIR", runtime.path());
  auto fallback = keptSessionDir();
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, runtime.file("nimbrel-cli-" + std::to_string(::geteuid())));
}

TEST(KeptPaths, RecordsRoundTripAndStrangersAreSkipped) {
  keptSessionRecord record{.name = "work",
                           .pid = 42,
                           .target = "stdio server \"x\"",
                           .socket = "/r/work.sock",
                           .log = "/r/work.log",
                           .started = "2027-01-04T10:00:00Z",
                           .lastUsed = "2027-01-04T10:05:00Z",
                           .idleTimeoutSeconds = 1800,
                           .serverName = "s",
                           .serverVersion = "1"};
  auto back = keptSessionRecordFromJSON(toJSON(record));
  ASSERT_TRUE(back);
  // Comparing the written JSON covers all the members at once.
  EXPECT_EQ(base::writeCompactJSON(toJSON(*back)), base::writeCompactJSON(toJSON(record)));
  // A name alone is not enough: the missing pid makes the record an error.
  EXPECT_FALSE(keptSessionRecordFromJSON(base::JSONObject{{"name", "x"}}));
}

}  // namespace
}  // namespace nimbrel::mcp
