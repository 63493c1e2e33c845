// A save killed at any moment leaves the old or the new document, never a torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/files.h"
#include "base/json_reader.h"
#include "config/settings_file.h"
#include "support/files.h"

namespace nimbrel::config {
namespace {

TEST(SettingsFileCrash, KilledSavesNeverTearTheFile) {
  support::TempDir dir;
  std::string path = dir.file("settings.json");
  // Large unknown members make each write long enough to be interrupted part-way.
  std::string filler(256 * 1024, 'x');
  ASSERT_TRUE(
      base::writeFile(path, "{\"keep\":\"" + filler + "\",\"oauth\":{\"pat_token\":\"pat_0\"}}"));

  std::mt19937 rng(12345);
  int kills = 0;
  for (int round = 0; round < 60; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1;; ++i) (void)saveOAuthToken(path, "client", "pat_" + std::to_string(i));
    }
    // Random kill points: a timing spread, not a synchronisation.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++kills;

    auto content = base::readFile(path);
    ASSERT_TRUE(content.has_value());
    auto doc = base::parseJSON(*content);
    ASSERT_TRUE(doc.has_value()) << "torn settings file after round " << round;
    ASSERT_TRUE(doc->isObject());
    const std::string* keep = doc->findString("keep");
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(*keep, filler);
    const auto* oauth = doc->find("oauth");
    ASSERT_TRUE(oauth && oauth->findString("pat_token"));
  }
  EXPECT_GT(kills, 0);
}

}  // namespace
}  // namespace nimbrel::config
