// Kept sessions through the built binary, over the sandbox's stdio server: callers at once, and
// the faults a kept session meets. After each, no keeper, server, socket or record is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "login_support.h"
#include "sign_in_support.h"
#include "support/polling.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The processes `pid` started, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  // Linux lists children per thread, under the thread that forked them, so the files of all
  // threads are joined. A process that is already gone sets the error code, and the result is
  // simply empty.
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator(tasks, ignored)) {
    std::istringstream words(readText(task.path() / "children"));
    for (pid_t child; words >> child;) out.push_back(child);
  }
  return out;
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool ended(pid_t pid) {
  // A zombie keeps its pid and its /proc entry until its parent reaps it, so waiting for the entry
  // to vanish could outlast the process by far.
  char state = processState(pid);
  return state == '\0' || state == 'Z';
}

// GoogleTest builds a new fixture for each test, so a test has its own home and runtime directory,
// and session names need to be unique only within one test.
class KeptSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.file("run"));
    // Sets the mode to exactly 0700, whatever the umask left: a runtime directory is meant to be
    // private to its user.
    fs::permissions(home_.file("run"), fs::perms::owner_all);
  }

  RunOptions options(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.env = cleanEnv(home_.path());
    // This puts the sockets, records and logs of the sessions under run/nimbrel-cli, which is
    // where file() looks for them.
    o.env["XDG_RUNTIME_DIR"] = home_.file("run");
    o.deadline = 30s;
    return o;
  }
  RunResult run(std::vector<std::string> args) const {
    RunResult r = runCLI(options(std::move(args)));
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  std::string serverCommand() const {
    // The log path is the same for all servers of one test, so serverLogged() cannot tell which
    // session a line came from.
    return sandboxPath() + " --stdio --mcp --log-file " + home_.file("server.log");
  }
  std::string file(const std::string& name) const { return home_.file("run/nimbrel-cli/" + name); }

  // Opens session `name`; the keeper's pid, and its server's in `serverPID`.
  pid_t open(const std::string& name, std::vector<std::string> more = {},
             pid_t* serverPID = nullptr) {
    // Returns 0 when the open fails and then leaves serverPID untouched, so a caller that needs
    // the pids must check them. The extra flags go last, after the server command.
    std::vector<std::string> args = {"session", "open", name, "--stdio", serverCommand()};
    args.insert(args.end(), more.begin(), more.end());
    RunResult opened = run(args);
    EXPECT_EQ(opened.status, 0) << opened.err;
    if (opened.status != 0) return 0;
    // The document is kept in a variable because `data` points into it.
    const base::JSONValue document = documentOf(opened);
    const base::JSONValue* data = document.find("data");
    EXPECT_EQ(*data->findString("socket_path"), file(name + ".sock"));
    // The first of the four mode digits is left out of this comparison; the other three must give
    // access to the owner alone.
    EXPECT_EQ(fileMode(file(name + ".sock")).substr(1), "600");
    EXPECT_EQ(fileMode(home_.file("run/nimbrel-cli")), "0700");
    pid_t keeper = static_cast<pid_t>(data->find("pid")->asNumber());
    auto children = childrenOf(keeper);
    // A stdio server is a direct child of its keeper, and the only one. This is why open() does
    // not suit sessions over HTTP, which have no such child.
    EXPECT_EQ(children.size(), 1u);
    if (serverPID != nullptr && !children.empty()) *serverPID = children.front();
    return keeper;
  }

  RunResult call(const std::string& session, const std::string& message) const {
    // The message is put into the JSON as it is, so it must not contain a quote or a backslash.
    return run(
        {"tool", "echo", "--session", session, "--input", R"({"message": ")" + message + "\"}"});
  }

  bool serverLogged(std::string_view what) const {
    return readText(home_.file("server.log")).find(what) != std::string::npos;
  }

  // A one-minute call through `session`, once the server has started it.
  std::unique_ptr<StartedProcess> slowCall(const std::string& session) const {
    // One minute is longer than the 20 seconds the tests give finish(), so a slow call that ends
    // in time was cut short and did not run to its end. Dropping the pointer kills and reaps the
    // caller.
    auto slow = std::make_unique<StartedProcess>(
        cliPath(), options({"tool", "slow", "--session", session, "--input", R"({"ms": 60000})"}));
    // Without this wait a close or a signal could come before the request had reached the server,
    // and nothing would be in flight. The search takes any "slow" in the log, so it is a real wait
    // only for the first slow call of a test.
    EXPECT_TRUE(support::waitUntil([&] { return serverLogged("slow"); }));
    return slow;
  }

  TempDir home_;
};

TEST_F(KeptSessionTest, CallersAtOnceEachGetTheirOwnAnswer) {
  const pid_t keeper = open("shared");
  std::vector<std::unique_ptr<StartedProcess>> callers;
  // All six callers are started before the first is waited for, so their requests can overlap in
  // the keeper. Their texts differ, so an answer handed to the wrong caller shows: the one at
  // index 3 must get "caller 3".
  for (int i = 0; i < 6; ++i) {
    callers.push_back(std::make_unique<StartedProcess>(
        cliPath(), options({"tool", "echo", "--session", "shared", "--input",
                            R"({"message": "caller )" + std::to_string(i) + "\"}"})));
  }
  for (int i = 0; i < 6; ++i) {
    RunResult r = callers[i]->finish(30s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(*documentOf(r).find("data")->findString("message"), "caller " + std::to_string(i));
  }
  RunResult listed = run({"session", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // `auto` takes a copy of the array here; a reference would point into the temporary document,
  // which is gone after this statement.
  auto sessions = documentOf(listed).find("data")->find("sessions")->asArray();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].find("alive")->asBool());
  EXPECT_EQ(*sessions[0].findString("name"), "shared");
  EXPECT_EQ(run({"session", "close", "shared"}).status, 0);
  // The keeper may still be on its way out when `session close` returns, so its end is waited for.
  EXPECT_TRUE(support::waitUntil([&] { return ended(keeper); }));
}

// Requests are in flight together: a quick call is answered while a long one still runs, and
// an open of the same name meanwhile finds the session open. The long one ends when the session
// is closed, its server told it is cancelled.
TEST_F(KeptSessionTest, ACallDoesNotWaitForAnotherInFlight) {
  const pid_t keeper = open("busy");
  auto slow = slowCall("busy");
  RunResult again = run({"session", "open", "busy", "--stdio", serverCommand()});
  EXPECT_NE(failureMessageOf(again).find("is already open"), std::string::npos) << again.err;
  for (const char* message : {"during", "still during"}) {
    RunResult quick = run({"tool", "echo", "--session", "busy", "--input",
                           R"({"message": ")" + std::string(message) + "\"}"});
    ASSERT_EQ(quick.status, 0) << quick.err;
    EXPECT_EQ(*documentOf(quick).find("data")->findString("message"), message);
  }
  // This has to come before the close: it shows that the slow call was still running when both
  // quick ones had been answered.
  EXPECT_FALSE(serverLogged("slow_ended"));
  EXPECT_EQ(run({"session", "close", "busy"}).status, 0);
  RunResult cut = slow->finish(20s);
  EXPECT_EQ(cut.status, 1);
  // The interrupted caller gets a failure document that names the signal, and does not hang until
  // its own deadline.
  EXPECT_NE(failureMessageOf(cut).find("SIGTERM"), std::string::npos) << cut.err;
  EXPECT_TRUE(support::waitUntil([&] { return ended(keeper); }));
  EXPECT_TRUE(serverLogged("cancel_received"));
}

// A caller interrupted with Ctrl-C leaves its connection; the keeper gives its request up, the
// server is told it is cancelled, and the session serves the next caller.
TEST_F(KeptSessionTest, ARequestWhoseCallerLeftIsCancelled) {
  const pid_t keeper = open("left");
  auto slow = slowCall("left");
  ::kill(slow->pid(), SIGINT);
  // finish() reaps the caller, so its connection is closed by the time the log is searched for the
  // cancellation.
  EXPECT_NE(slow->finish(20s).status, 0);
  EXPECT_TRUE(support::waitUntil([&] { return serverLogged("cancel_received"); }));
  // The session must outlive the caller that left: the next call gets its answer through the same
  // keeper.
  EXPECT_EQ(call("left", "next").status, 0);
  EXPECT_EQ(run({"session", "close", "left"}).status, 0);
  EXPECT_TRUE(support::waitUntil([&] { return ended(keeper); }));
}

TEST_F(KeptSessionTest, FaultsEndInAClearFailureAndNothingLeft) {
  // The enumerator's number becomes part of the session name, so fault::idle, the third, runs in
  // session "s2". With separate names, files left by one row cannot be taken for those of another.
  enum class fault { serverDies, keeperKilled, idle, closeDuringSlowCall, openedTwice, garbage };
  struct {
    const char* name;
    fault what;
  } rows[] = {
      {"the server dies between calls", fault::serverDies},
      {"the keeper is killed: a stale socket", fault::keeperKilled},
      {"the idle timeout passes", fault::idle},
      {"session close during a slow call", fault::closeDuringSlowCall},
      {"a second open of the same name", fault::openedTwice},
      {"a peer sends garbage", fault::garbage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "s" + std::to_string(static_cast<int>(row.what));
    // The server's pid has to be noted while the keeper lives. Once the keeper is gone the server
    // is no longer listed as its child, and the check after the switch could not find it.
    pid_t server = 0;
    const pid_t keeper =
        open(name,
             row.what == fault::idle ? std::vector<std::string>{"--idle-timeout", "1s"}
                                     : std::vector<std::string>{},
             &server);
    ASSERT_GT(keeper, 0);
    ASSERT_GT(server, 0);
    // A first call that succeeds shows the session worked, so what follows comes from the fault
    // and not from a bad start.
    ASSERT_EQ(call(name, "first").status, 0);

    switch (row.what) {
      case fault::serverDies: {
        ::kill(server, SIGKILL);
        // The keeper notices the death of its server and ends by itself. The call waits for that,
        // and then gets the same message as for a name that was never opened, since no record is
        // left.
        EXPECT_TRUE(support::waitUntil([&] { return ended(keeper); }));
        RunResult after = call(name, "second");
        EXPECT_EQ(after.status, 1);
        EXPECT_NE(failureMessageOf(after).find("is not open; open it with `nimbrel-cli session "
                                               "open " +
                                               name + "`"),
                  std::string::npos)
            << after.err;
        break;
      }
      case fault::keeperKilled: {
        ::kill(keeper, SIGKILL);
        // SIGKILL cannot be caught, so the keeper has no chance to clean up and its socket file
        // stays behind.
        EXPECT_TRUE(support::waitUntil([&] { return ended(keeper); }));
        EXPECT_TRUE(fs::exists(file(name + ".sock")));
        // This call finds the dead keeper behind the socket. Nothing else runs before the checks
        // after the switch, so it is also what clears the stale files away.
        RunResult after = call(name, "second");
        EXPECT_NE(failureMessageOf(after).find("is no longer open (its keeper is gone)"),
                  std::string::npos)
            << after.err;
        break;
      }
      case fault::idle:
        // The wait is far longer than the one-second timeout. The log is read only after the
        // keeper has ended, when its last line has been written; unlike the socket and the
        // records, the log is kept.
        EXPECT_TRUE(support::waitUntil([&] { return ended(keeper); }, 15s));
        EXPECT_NE(readText(file(name + ".log")).find("ended: idle"), std::string::npos);
        break;
      case fault::closeDuringSlowCall: {
        auto slow = slowCall(name);
        RunResult closed = run({"session", "close", name});
        EXPECT_EQ(closed.status, 0) << closed.err;
        // Inside this block `ended` is the result and hides the function of that name; the braces
        // of the case keep the function usable after the switch.
        RunResult ended = slow->finish(20s);
        EXPECT_EQ(ended.status, 1);
        EXPECT_NE(failureMessageOf(ended).find("SIGTERM"), std::string::npos) << ended.err;
        break;
      }
      case fault::openedTwice: {
        RunResult again = run({"session", "open", name, "--stdio", serverCommand()});
        EXPECT_EQ(again.status, 1);
        // The message carries the pid of the first keeper, which shows that the refused open found
        // the running session and did not replace it. The call after it shows that session still
        // works.
        EXPECT_EQ(failureMessageOf(again),
                  "session \"" + name + "\" is already open (keeper pid " + std::to_string(keeper) +
                      "); close it first with `nimbrel-cli session close " + name + "`");
        EXPECT_EQ(call(name, "still here").status, 0);
        EXPECT_EQ(run({"session", "close", name}).status, 0);
        break;
      }
      case fault::garbage: {
        // The test speaks to the socket directly here, since the command line would send
        // well-formed requests only.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = file(name + ".sock");
        // The extra byte is the terminating null. Path and null together must fit into sun_path,
        // 108 bytes on Linux, so the temporary home has to have a short path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The 8 bytes are the seven letters and the newline. MSG_NOSIGNAL turns a closed
        // connection into an error return, where SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(fd, "garbage\n", 8, MSG_NOSIGNAL), 8);
        char answer[512] = {};
        // One byte less than the buffer is read, so the zeroed last byte always ends the string.
        EXPECT_GT(::recv(fd, answer, sizeof answer - 1, 0), 0);
        EXPECT_NE(std::string(answer).find("not JSON"), std::string::npos) << answer;
        ::close(fd);
        EXPECT_EQ(call(name, "unharmed").status, 0);
        EXPECT_EQ(run({"session", "close", name}).status, 0);
        break;
      }
    }
    // All rows meet here, whichever way the session ended. When the keeper was killed nobody
    // signalled the server, yet it must end too.
    EXPECT_TRUE(support::waitUntil([&] { return ended(keeper) && ended(server); }));
    EXPECT_FALSE(fs::exists(file(name + ".sock")));
    EXPECT_FALSE(fs::exists(file(name + ".json")));
    EXPECT_FALSE(fs::exists(file(name + ".open.json")));
  }
}

// Over HTTP the keeper holds the MCP session: one initialize for all calls, and the session
// ended with DELETE when it closes.
TEST_F(KeptSessionTest, AnHTTPServerMeetsOneSession) {
  Sandbox sandbox({"--mcp"});
  // open() is not used, because it passes --stdio and expects a server process below the keeper.
  RunResult opened = run({"session", "open", "web", "--jsonrpc-url", sandbox.mcpURL()});
  ASSERT_EQ(opened.status, 0) << opened.err;
  for (const char* message : {"one", "two", "three"}) {
    RunResult r = call("web", message);
    ASSERT_EQ(r.status, 0) << r.err;
    const base::JSONValue document = documentOf(r);
    EXPECT_EQ(*document.find("data")->findString("message"), message);
    EXPECT_EQ(*document.find("meta")->findString("jsonrpc_url"), sandbox.mcpURL());
    EXPECT_EQ(*document.find("meta")->findString("session"), "web");
  }
  // A result checked against the tool's outputSchema: the first time with the list the call
  // asks for, then with the definition the keeper hands along; as a direct call finds.
  for (int round = 0; round < 2; ++round) {
    // Status 2 comes with a document on standard output that holds the error, so the text is read
    // from there and not from standard error.
    RunResult kept = run({"tool", "shapeless", "--session", "web", "--input", "{}"});
    EXPECT_EQ(kept.status, 2) << kept.err;
    EXPECT_EQ(*documentOf(kept).findString("error"),
              "tool shapeless declares an outputSchema but its result has no structuredContent");
  }
  // A session the server forgets is opened again, and so is its GET stream, in the new session.
  RunResult renewed = run({"tool", "expire", "--session", "web", "--input", "{}"});
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(call("web", "after").status, 0);
  EXPECT_EQ(run({"session", "close", "web"}).status, 0);
  // The requests are fetched after the close, so that the final DELETE is among them.
  auto requests = base::parseJSON(sandbox.get("/_sandbox/requests"));
  ASSERT_TRUE(requests);
  std::vector<std::string> seen;
  std::vector<std::string> streams;  // the session of each GET
  for (const auto& r : requests->asArray()) {
    if (*r.findString("path") != "/mcp") continue;
    if (*r.findString("method") == "GET") {
      // A GET is noted here and also added to `seen` below. A missing session header is stored as
      // "", which the checks at the end reject.
      const std::string* sid = r.find("headers")->findString("mcp-session-id");
      streams.push_back(sid ? *sid : "");
    }
    auto body = base::parseJSON(*r.findString("body"));
    // A request whose body is no JSON, or has no method, is recorded with nothing after the space;
    // a DELETE without a body becomes "DELETE ".
    const std::string* method = body ? body->findString("method") : nullptr;
    seen.push_back(*r.findString("method") + " " + (method ? *method : ""));
  }
  // One initialize belongs to the open and one to the session that replaces the expired one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST initialize"), 2) << seen.size();
  // Three echo calls, two of shapeless, two of expire and the last echo make eight. The command
  // line asked for expire once; the second is its repeat in the new session.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST tools/call"), 8);
  // The first shapeless call fetched the list. The second had to manage with the definition the
  // keeper passed on, or there would be two.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST tools/list"), 1);
  EXPECT_EQ(seen.back(), "DELETE ");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NE(streams[0], "");
  EXPECT_NE(streams[1], "");
  EXPECT_NE(streams[0], streams[1]);
}

// The keeper holds the stored sign-in: a token the server forgot is renewed as a direct call
// renews it, and the call goes through.
TEST_F(KeptSessionTest, AStoredSignInIsRenewedByTheKeeper) {
  Sandbox sandbox({"--mcp", "--oauth", "--auto-approve"});
  const std::string url = sandbox.mcpURL();
  // The login has to keep running while the test visits the sign-in page, so it is started without
  // waiting. Port 0 lets the system choose a free callback port.
  StartedProcess login(cliPath(),
                       options({"auth", "login", "--protocol", "mcp", "--jsonrpc-url", url,
                                "--callback-addr", "127.0.0.1:0", "--timeout", "20"}));
  const std::string authorizationURL = waitForSignInURL(login);
  ASSERT_FALSE(authorizationURL.empty()) << login.err();
  EXPECT_TRUE(visit(authorizationURL, browser::redirected));
  ASSERT_EQ(login.finish(30s).status, 0);

  ASSERT_EQ(run({"session", "open", "signed", "--protocol", "mcp", "--jsonrpc-url", url}).status,
            0);
  ASSERT_EQ(call("signed", "before").status, 0);
  // The sandbox drops the access tokens it issued, so the token the keeper holds stops working in
  // the middle of the session.
  EXPECT_EQ(sandbox.post("/_sandbox/oauth/forget-access-tokens"), 204);
  RunResult after = call("signed", "after");
  EXPECT_EQ(after.status, 0) << after.err;
  // Exactly one refresh grant: the call before the tokens were dropped needed none, and the call
  // after it renewed the sign-in once.
  EXPECT_EQ(grantCount(sandbox, "refresh_token"), 1);
  EXPECT_EQ(run({"session", "close", "signed"}).status, 0);
}

// A server that cannot start fails `open` with its own words, and leaves nothing running.
TEST_F(KeptSessionTest, AServerThatFailsToStartFailsTheOpen) {
  // The server writes one line to standard error and exits before it has answered anything, so the
  // open fails while the keeper is still starting it.
  RunResult r =
      run({"session", "open", "broken", "--stdio", "sh -c 'echo no database here >&2; exit 3'"});
  EXPECT_EQ(r.status, 1);
  const std::string error = failureMessageOf(r);
  EXPECT_TRUE(error.starts_with("session \"broken\" could not be opened: ")) << error;
  EXPECT_NE(error.find("no database here"), std::string::npos) << error;
  // The message names the log, which is therefore not among the files that must be gone.
  EXPECT_NE(error.find("(log: " + file("broken.log") + ")"), std::string::npos) << error;
  for (const char* left : {"broken.sock", "broken.json", "broken.open.json"}) {
    EXPECT_FALSE(fs::exists(file(left))) << left;
  }
  // `open` reaped its keeper when it ended: nothing of this session runs.
  // The bracket keeps pgrep from finding its own shell's command line.
  const std::string keepers = "pgrep -f '[s]ession keeper --request-file " + home_.path() + "'";
  // pgrep exits with 0 when it finds a process, so a nonzero result means that no keeper was
  // found.
  EXPECT_NE(std::system((keepers + " >/dev/null").c_str()), 0);
}

TEST_F(KeptSessionTest, MistakesAreToldBeforeAnythingStarts) {
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"session", "open", "../x", "--stdio", "true"},
       "invalid session name \"../x\": use up to 64 letters, digits, \".\", \"_\" and \"-\", not "
       "starting with \".\""},
      {{"session", "open", "x"},
       "session open needs its server: give --stdio, --jsonrpc-url or --server"},
      {{"session", "open", "x", "--stdio", "true", "--idle-timeout", "0s"},
       "invalid --idle-timeout \"0s\": must be greater than zero"},
      {{"tool", "echo", "--session", "nope", "--input", "{}"},
       "session \"nope\" is not open; open it with `nimbrel-cli session open nope` and the "
       "server's flags"},
      {{"tool", "echo", "--session", "x", "--stdio", "true", "--input", "{}"},
       "--session names a kept session, whose server was given to `session open`; leave out "
       "--stdio, --jsonrpc-url and --server"},
      {{"session", "close", "nope"},
       "session \"nope\" is not open; open it with `nimbrel-cli session open nope` and the "
       "server's flags"},
  };
  for (const auto& c : cases) {
    // The third argument labels the row, so a new row needs at least three.
    SCOPED_TRACE(c.args[2]);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(failureMessageOf(r), c.error);
    // The directory may be missing or empty, but must hold no file. Its existence is checked first
    // because is_empty throws for a missing path. The rows share one home, so a file left by one
    // also fails those after it.
    EXPECT_TRUE(!fs::exists(home_.file("run/nimbrel-cli")) ||
                fs::is_empty(home_.file("run/nimbrel-cli")));
  }
}

}  // namespace
}  // namespace nimbrel::e2e
