// Detached logins that collide or lose their launcher: a second login on a port the first
// holds, two started at the same moment, and a launcher killed once it has reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "login_support.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct launch {
  RunResult result;
  pid_t helper = -1;
  std::string portal;
  std::string logPath;
  std::string sessionPath() const { return logPath.substr(0, logPath.size() - 4) + ".json"; }
  std::string readyPath() const { return logPath.substr(0, logPath.size() - 4) + ".ready.json"; }
};

launch parseLaunch(RunResult r) {
  launch out{std::move(r)};
  auto doc = base::parseJSON(out.result.out);
  if (!doc || !doc->find("data")) return out;
  const auto& data = *doc->find("data");
  out.helper = static_cast<pid_t>(data.find("helper_pid")->asNumber());
  out.portal = *data.findString("authorization_url");
  out.logPath = *data.findString("log_path");
  return out;
}

// Every file in the directory with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename()] = readText(entry.path());
  return files;
}

// The launcher's helper once it has stopped itself as it started (see withStoppedHelper), or
// -1 when none does in time.
pid_t stoppedHelper(pid_t launcher) {
  pid_t helper = -1;
  waitUntil(
      [&] {
        const std::string tasks = "/proc/" + std::to_string(launcher) + "/task";
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
          std::istringstream children(readText(task.path().string() + "/children"));
          for (pid_t child; children >> child;) {
            const auto args = processArgs(child);
            if (args.size() > 2 && args[2] == "callback-helper" && processState(child) == 'T') {
              helper = child;
              return true;
            }
          }
        }
        return false;
      },
      10s);
  return helper;
}

// The launcher's helper stops itself as it starts (support/stop_callback_helper.cpp), so the
// tests act on it at the same point on every run, however fast a process starts.
RunOptions withStoppedHelper(RunOptions options) {
  options.env["LD_PRELOAD"] = NIMBREL_STOP_CALLBACK_HELPER;
  // A sanitizer runtime wants to be loaded first; this library uses none of it.
  options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  return options;
}

class DetachedRaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }
  void TearDown() override { killAdoptedHelpers(); }

  RunOptions launcher() const {
    RunOptions o;
    o.args = {"auth", "login", "--detach", "--timeout", "20", "--callback-addr", address};
    o.env = sandboxEnv(home.path(), sandbox);
    o.env["NIMBREL_SETTINGS_PATH"] = "~/cfg/settings.json";
    o.deadline = 20s;
    return o;
  }

  std::string settingsDir() const { return home.file("cfg"); }

  // The helper finishes the login once the browser follows the portal URL.
  void completeLogin(const launch& winner, adoptedHelper& helper) {
    auto page = browse(winner.portal);
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(helper.waitExit(30s), std::optional<int>(0));
    EXPECT_NE(readText(settingsDir() + "/settings.json").find("\"pat_token\": \"pat_"),
              std::string::npos);
  }

  // Both sockets may bind (address reuse is on) when two listeners start together; the later
  // one then fails at listen, and the message names that step.
  std::string busyMessage(const std::string& step = "bind") const {
    return "oauth callback server unavailable on http://" + address + "/callback: listen tcp " +
           address + ": " + step +
           ": address already in use. Close the local process using this port or retry with "
           "--callback-addr 127.0.0.1:<free-port>";
  }
  // As the failure document writes it.
  std::string busyDocument(const std::string& step = "bind") const {
    std::string message = busyMessage(step);
    return failureDocument(message.substr(0, message.size() - 11) + "\\u003cfree-port\\u003e");
  }
  static constexpr const char* kNotReady =
      "detached oauth callback helper did not become ready within 5s; log_path: ";
  static constexpr const char* kExited =
      "detached oauth callback helper exited with status 1 before it became ready; log_path: ";
  // The log path named by a launcher that gave up on its helper with that message; empty
  // otherwise.
  static std::string notReadyLogPath(const RunResult& r, const std::string& notReady = kNotReady) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto failure = base::parseJSON(r.err);
    if (!failure || !failure->findString("error")) {
      ADD_FAILURE() << r.err;
      return "";
    }
    const std::string& message = *failure->findString("error");
    if (!message.starts_with(notReady)) {
      ADD_FAILURE() << message;
      return "";
    }
    return message.substr(notReady.size());
  }
  bool isBusyDocument(const std::string& text) const {
    return text == busyDocument("bind") || text == busyDocument("listen");
  }

  TempDir home;
  Sandbox sandbox{{"--auto-approve"}};
  const int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
};

TEST_F(DetachedRaceTest, SecondLoginOnTheSamePortFailsAtTheProbe) {
  launch first = parseLaunch(runCLI(launcher()));
  ASSERT_EQ(first.result.status, 0) << first.result.err;
  adoptedHelper helper(first.helper);
  const auto before = snapshot(settingsDir());

  auto second = runCLI(launcher());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, busyDocument());

  EXPECT_EQ(snapshot(settingsDir()), before);
  EXPECT_TRUE(helper.running());
  completeLogin(first, helper);
}

TEST_F(DetachedRaceTest, TwoLoginsStartedTogetherLeaveOneWinner) {
  std::optional<StartedProcess> a, b;
  a.emplace(cliPath(), launcher());
  b.emplace(cliPath(), launcher());
  launch results[] = {parseLaunch(a->finish(20s)), parseLaunch(b->finish(20s))};
  ASSERT_NE(results[0].result.status, results[1].result.status)
      << results[0].result.err << results[1].result.err;
  const launch& winner = results[0].result.status == 0 ? results[0] : results[1];
  const launch& loser = results[0].result.status == 0 ? results[1] : results[0];
  adoptedHelper helper(winner.helper);
  EXPECT_EQ(loser.result.status, 1);
  EXPECT_EQ(loser.result.out, "");

  const std::string notReady = kExited;
  auto failure = base::parseJSON(loser.result.err);
  ASSERT_TRUE(failure && failure->findString("error")) << loser.result.err;
  const std::string& message = *failure->findString("error");
  if (message != busyMessage("bind") && message != busyMessage("listen")) {
    // It passed the probe before the winner's helper listened; its own helper then failed
    // to listen, said why in its log and cleaned up after itself, and its launcher noticed.
    ASSERT_TRUE(message.starts_with(notReady)) << message;
    const std::string loserLog = message.substr(notReady.size());
    EXPECT_NE(loserLog, winner.logPath);
    const std::string log = readText(loserLog);
    EXPECT_TRUE(log.ends_with(busyDocument("bind")) || log.ends_with(busyDocument("listen")))
        << log;
    EXPECT_FALSE(fs::exists(loserLog.substr(0, loserLog.size() - 4) + ".json"));
    EXPECT_FALSE(fs::exists(loserLog.substr(0, loserLog.size() - 4) + ".ready.json"));
  }

  // The winner's files are its own, as its helper wrote them.
  auto session = base::parseJSON(readText(winner.sessionPath()));
  ASSERT_TRUE(session && session->findString("state"));
  EXPECT_EQ(*session->findString("state"), queryParam(winner.portal, "state"));
  auto ready = base::parseJSON(readText(winner.readyPath()));
  ASSERT_TRUE(ready && ready->find("pid"));
  EXPECT_EQ(ready->find("pid")->asNumber(), winner.helper);
  EXPECT_EQ(readText(winner.logPath),
            "detached oauth callback helper listening on http://" + address + "/callback\n");
  EXPECT_TRUE(helper.running());
  completeLogin(winner, helper);
}

// The port taken after the launcher's probe and before its helper listens, as a login started
// a moment earlier would: the helper fails, and the launcher reports how it ended.
TEST_F(DetachedRaceTest, LoginPastTheProbeFailsWhenTheHelperEnds) {
  StartedProcess process(cliPath(), withStoppedHelper(launcher()));
  const pid_t stopped = stoppedHelper(process.pid());
  ASSERT_GT(stopped, 0);
  adoptedHelper helper(stopped);
  loopbackListener taken(port);
  ASSERT_TRUE(taken.listening());
  ASSERT_EQ(::kill(stopped, SIGCONT), 0);

  launch second = parseLaunch(process.finish(20s));
  const std::string log = notReadyLogPath(second.result, kExited);
  ASSERT_FALSE(log.empty());
  // The helper said why in its log, and removed the session file it had read.
  EXPECT_TRUE(isBusyDocument(readText(log))) << readText(log);
  EXPECT_FALSE(fs::exists(log.substr(0, log.size() - 4) + ".json"));
  EXPECT_FALSE(fs::exists(log.substr(0, log.size() - 4) + ".ready.json"));
}

// A helper that never reports ready is killed by its launcher, not left running.
TEST_F(DetachedRaceTest, HelperThatNeverBecomesReadyIsKilled) {
  StartedProcess process(cliPath(), withStoppedHelper(launcher()));
  const pid_t stopped = stoppedHelper(process.pid());
  ASSERT_GT(stopped, 0);
  adoptedHelper helper(stopped);

  launch result = parseLaunch(process.finish(20s));
  const std::string log = notReadyLogPath(result.result);
  ASSERT_FALSE(log.empty());
  EXPECT_FALSE(fs::exists(log.substr(0, log.size() - 4) + ".ready.json"));
  // The killed helper cannot remove the session file any more; its launcher did.
  EXPECT_FALSE(fs::exists(log.substr(0, log.size() - 4) + ".json"));
  // Ended by the kill signal, stopped as it was.
  EXPECT_EQ(helper.waitExit(10s), std::optional<int>(128 + SIGKILL));
}

// The helper lives in a session of its own: neither the launcher's death nor a signal to the
// launcher's whole process group (a closed terminal) may take the login down with it.
TEST_F(DetachedRaceTest, LauncherKilledAfterItsDocumentLeavesTheHelperRunning) {
  RunOptions o = launcher();
  o.args.insert(o.args.begin(), cliPath());
  // The launcher leads a process group of its own here, so the group can be signalled.
  StartedProcess process("/usr/bin/setsid", o);
  ASSERT_TRUE(process.waitForErr([&](const std::string&) {
    return process.out().ends_with("}\n");
  })) << process.err();
  // Never this test's own group: only a group the launcher leads.
  ASSERT_EQ(::getpgid(process.pid()), process.pid());
  ::kill(-process.pid(), SIGHUP);
  ::kill(-process.pid(), SIGKILL);
  RunResult killed = process.finish(10s);
  launch first = parseLaunch(killed);
  ASSERT_GT(first.helper, 0) << killed.out;
  adoptedHelper helper(first.helper);
  EXPECT_TRUE(helper.running());
  completeLogin(first, helper);
  EXPECT_FALSE(fs::exists(first.sessionPath()));
}

}  // namespace
}  // namespace nimbrel::e2e
