/*
 * Starts programs as child processes for the end-to-end tests and gathers their output, exit
 * status and peak memory. Launches share one fork-and-exec helper; the caller keeps the read ends
 * of the pipes and closes its own copies of the write ends, so end of file can arrive once the
 * child side is done. A program can be run to its end under a deadline, left running and read in
 * rounds, or started as a server that announces its addresses in one line. Deadlines use the
 * steady clock, and a child that outlasts one is killed with SIGKILL and reaped.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/json_reader.h"
#include "httplib.h"

extern char** environ;

namespace nimbrel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into `items`, so that vector must outlive the result and stay unchanged. The
// null at the end is how execve finds the end of the list.
std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reaps the child, killing it first when the deadline passes; false when it had to be killed.
bool reapBy(pid_t pid, Clock::time_point deadline, int& raw, struct rusage* usage) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A wait4 error ends the wait as well, and `raw` then keeps the caller's value. The time left is
  // clamped to zero because callers may arrive after the deadline has passed.
  bool ended = waitUntil(
      [&] {
        pid_t w = wait4(pid, &raw, WNOHANG, usage);
        return w == pid || w < 0;
      },
      std::max(left, std::chrono::milliseconds(0)));
  if (ended) return true;
  kill(pid, SIGKILL);
  // This wait can block without a time limit because SIGKILL cannot be caught or ignored; it also
  // fills in `raw` and `usage` for the killed child.
  wait4(pid, &raw, 0, usage);
  return false;
}

// With `dieWithParent` the kernel sends the signal when the thread that forked ends, not just the
// whole process, so such a child must be started from a thread that lives as long as the child is
// needed.
pid_t spawn(const std::string& program, const RunOptions& options, int stdinFd, int outFd,
            int errFd, bool dieWithParent = false) {
  // The argument and environment arrays are built before the fork. Other threads may hold the
  // allocator's lock at that moment, and a child that allocated memory could then hang before
  // exec.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envp;
  for (const auto& [k, v] : options.env) envp.push_back(k + "=" + v);
  auto argvC = cStrings(argv);
  auto envC = cStrings(envp);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A long-lived server must not outlive a test process that crashed.
    if (dieWithParent) prctl(PR_SET_PDEATHSIG, SIGKILL);
    // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive the exec while the
    // original pipe ends close by themselves.
    dup2(stdinFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.inChild) options.inChild();
    execve(program.c_str(), argvC.data(), envC.data());
    // A failed exec reaches the parent only as status 127, and a failed chdir as 126. _exit avoids
    // flushing stdio buffers and running exit handlers copied from the test process.
    _exit(127);
  }
  return pid;
}

}  // namespace

// An exit with 1 gives 1, and death by SIGKILL (9) gives 128 + 9 = 137. A state that is neither
// gives -1.
int exitStatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

std::string cliPath() { return NIMBREL_CLI_PATH; }

RunResult runCLIAt(const std::string& home, std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  options.env = cleanEnv(home);
  RunResult result = runCLI(options);
  EXPECT_FALSE(result.timedOut);
  return result;
}

// The placeholder carries the raw standard error, so a failed comparison in a test shows what was
// really printed.
std::string failureMessageOf(const RunResult& result) {
  auto doc = base::parseJSON(result.err);
  const std::string* error = doc && doc->isObject() ? doc->findString("error") : nullptr;
  return error ? *error : "<no failure document: " + result.err + ">";
}

base::JSONValue documentOf(const RunResult& result) {
  auto doc = base::parseJSON(result.out, {.keepNumberText = true});
  return doc && doc->isObject() ? *doc : base::JSONValue();
}

std::string firstContentText(const base::JSONValue& document) {
  const auto* raw = document.find("raw_result");
  const auto* content = raw != nullptr ? raw->find("content") : nullptr;
  if (content == nullptr || !content->isArray() || content->asArray().empty()) return "";
  const auto* text = content->asArray()[0].findString("text");
  return text != nullptr ? *text : "";
}
std::string sandboxPath() { return NIMBREL_SANDBOX_PATH; }

RunResult runProcess(const std::string& program, const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  // Tests start children from several threads, and close-on-exec set at creation keeps these ends
  // out of children that exec meanwhile. A stray copy of a write end would hold back end of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  int stdinFd;
  if (options.stdinText) {
    if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stdinFd = inPipe[0];
  } else {
    stdinFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  pid_t pid = spawn(program, options, stdinFd, outPipe[1], errPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  close(stdinFd);
  int inFd = options.stdinText ? inPipe[1] : -1;
  // A blocking write to a child that is not reading would stall this loop, which also has to drain
  // the child's output; both sides could then wait for each other.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  std::size_t inOffset = 0;

  RunResult result;
  auto deadline = Clock::now() + options.deadline;
  int outFd = outPipe[0], errFd = errPipe[0];
  char buf[65536];
  // The loop runs until both output streams are closed, not until the child exits. Input not yet
  // written by then is dropped.
  while (outFd >= 0 || errFd >= 0) {
    // Checking before the poll means an empty `stdinText` closes the pipe in the first round, so
    // the child sees end of file at once.
    if (inFd >= 0 && inOffset >= options.stdinText->size()) {
      close(inFd);
      inFd = -1;
    }
    std::vector<pollfd> fds;
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // The time left is worked out afresh each round and capped at one second: with 1500 ms left, a
    // silent child is polled for 1000 ms and then for about 500.
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        ssize_t w =
            write(inFd, options.stdinText->data() + inOffset, options.stdinText->size() - inOffset);
        if (w > 0) inOffset += static_cast<std::size_t>(w);
        // An error other than a full pipe ends the input: moving the offset to the end makes the
        // next round close the descriptor.
        if (w < 0 && errno != EAGAIN) inOffset = options.stdinText->size();
        continue;
      }
      // A hang-up is reported even though only POLLIN was asked for; read then returns the
      // remaining data or 0, and 0 closes the stream.
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r > 0) {
        (p.fd == outFd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        close(p.fd);
        if (p.fd == outFd)
          outFd = -1;
        else
          errFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  // The streams are closed; the child may still be running (for instance a process it left
  // holding them was killed). Reap it within the deadline, or kill it.
  int raw = 0;
  struct rusage usage {};
  if (!reapBy(pid, deadline, raw, &usage)) result.timedOut = true;
  // Linux reports this in kilobytes, and wait4 gives it for the child just reaped, so runs in
  // parallel do not mix their figures.
  result.maxRSSKB = usage.ru_maxrss;
  result.status = exitStatusOf(raw);
  return result;
}

RunResult runCLI(const RunOptions& options) { return runProcess(cliPath(), options); }

// Starts from an empty map, so a variable set where the tests run reaches the child only if it is
// named here.
Env cleanEnv(const std::string& home) {
  Env env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["HOME"] = home;
  env["LANG"] = "C.UTF-8";
  return env;
}

Sandbox::Sandbox(std::vector<std::string> args) {
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  RunOptions options;
  options.args = {"--listen", "127.0.0.1:0"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = cleanEnv("/nonexistent");
  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // Only standard output is piped, for the ready line; standard error goes to the test's own, so
  // the server's messages show up in the test log.
  pid_ = spawn(sandboxPath(), options, nullFd, outPipe[1], 2, true);
  close(nullFd);
  close(outPipe[1]);
  outFd_ = outPipe[0];

  // The ready line: one JSON object with gateway_url, oauth_base_url and pid.
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  char c;
  // Reading one byte at a time stops exactly at the newline, and the 200 ms poll lets the deadline
  // be checked. End of file or the deadline also ends the loop, and the parse below judges
  // whatever was read.
  while (Clock::now() < deadline) {
    pollfd p{outFd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (read(outFd_, &c, 1) != 1) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  auto ready = base::parseJSON(line);
  if (!ready || !ready->isObject()) {
    // The destructor does not run when a constructor throws, so the child has to be killed and
    // reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("sandbox did not report ready: " + line);
  }
  if (auto* s = ready->findString("gateway_url")) gatewayURL_ = *s;
  if (auto* s = ready->findString("oauth_base_url")) oauthBaseURL_ = *s;
  if (auto* s = ready->findString("mcp_url")) mcpURL_ = *s;
  auto schemeEnd = gatewayURL_.find("://");
  auto pathStart = gatewayURL_.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  origin_ = gatewayURL_.substr(0, pathStart);
}

Sandbox::~Sandbox() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool gone = waitUntil(
        [&] {
          int raw;
          return waitpid(pid_, &raw, WNOHANG) == pid_;
        },
        std::chrono::milliseconds(5000));
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (outFd_ >= 0) close(outFd_);
}

std::string Sandbox::get(const std::string& path) const {
  httplib::Client client(origin_);
  client.enable_server_certificate_verification(false);
  auto res = client.Get(path);
  // Only a request without a response throws; an HTTP error status still returns its body.
  if (!res) throw std::runtime_error("sandbox GET failed: " + path);
  return res->body;
}

int Sandbox::post(const std::string& path) const {
  httplib::Client client(origin_);
  client.enable_server_certificate_verification(false);
  auto res = client.Post(path);
  if (!res) throw std::runtime_error("sandbox POST failed: " + path);
  return res->status;
}

// Uses the arguments, environment, directory and `inChild` of the options; `stdinText` and
// `deadline` have no effect here.
StartedProcess::StartedProcess(const std::string& program, const RunOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(program, options, nullFd, outPipe[1], errPipe[1]);
  close(nullFd);
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

StartedProcess::~StartedProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool StartedProcess::pump(std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
  if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
  if (fds.empty()) return false;
  // A timeout counts as a round with nothing read and still returns true; callers keep their own
  // clock.
  if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return true;
  char buf[65536];
  for (const auto& p : fds) {
    if (p.revents == 0) continue;
    ssize_t r = read(p.fd, buf, sizeof buf);
    if (r > 0) {
      (p.fd == outFd_ ? result_.out : result_.err).append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      close(p.fd);
      (p.fd == outFd_ ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

bool StartedProcess::waitForErr(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  // The test comes before any reading, so output gathered by an earlier call can satisfy it.
  // Standard output is drained along the way, which keeps a child from blocking on that pipe.
  while (!done(result_.err)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) return done(result_.err);
  }
  return true;
}

// Reading and reaping share one deadline. Call it once per process: the status comes from the
// reap, which happens only the first time.
RunResult StartedProcess::finish(std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end && pump(std::chrono::milliseconds(50))) {
  }
  int raw = 0;
  if (!reaped_ && !reapBy(pid_, end, raw, nullptr)) result_.timedOut = true;
  reaped_ = true;
  result_.status = exitStatusOf(raw);
  return result_;
}

}  // namespace nimbrel::e2e
