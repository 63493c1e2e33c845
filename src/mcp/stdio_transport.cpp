#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <ratio>
#include <utility>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/json_reader.h"
#include "base/pipes.h"
#include "base/printable.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mcp/stdio_line_reader.h"

namespace nimbrel::mcp {
namespace {

using base::closeFd;
using base::pipePair;
using base::printable;
using base::setNonBlocking;
using base::shortened;
using base::writeHoldingSIGPIPE;

using clock = deadlineClock;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kStderrTail = 4096;
constexpr std::size_t kStrayLines = 2;
constexpr std::size_t kStrayLineBytes = 200;
// Output ends a moment before the kernel reports the exit; waiting this long at most gets the
// exit status into the message.
constexpr std::chrono::milliseconds kExitSettle{500};
// Without a pidfd the end of the child is looked for this often.
constexpr std::chrono::milliseconds kExitPoll{10};
// Processes the server left behind are no children of ours, so nothing tells us they ended.
constexpr std::chrono::milliseconds kLeftoverPollMax{50};

int pollTimeout(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The span as the caller meant it ("2s"), not as what was left when we started ("1.999987s").
class stdioTransport final : public transport {
 public:
  stdioTransport(stdioServer server, pid_t pid, int in, int out, int err)
      : server_(std::move(server)),
        pid_(pid),
        in_(in),
        out_(out),
        err_(err),
        lines_(server_.maxLineBytes),
        chunk_(new char[kReadChunk]) {}
  ~stdioTransport() override { close(); }
  stdioTransport(const stdioTransport&) = delete;
  stdioTransport& operator=(const stdioTransport&) = delete;

  base::Status watchExit() {
    auto fd = base::openExitFd(pid_);
    if (!fd) return std::unexpected(fd.error());
    exitFd_ = *fd;
    return {};
  }

  base::Status send(const outgoingMessage& message, clock::time_point deadline) override;
  base::Result<incomingMessage> next(clock::time_point deadline) override;
  void close() override;
  void wake() override {
    woken_ = true;
    wake_.ring();
  }

  const std::string& peer() const override { return server_.name; }
  std::string_view kind() const override { return "stdio"; }
  bool hearsNotifications() const override { return true; }
  bool gone() const override { return exit_.has_value() || outputEnded_; }
  void checkGone() override {
    if (exit_ || closed_) return;
    if (auto ended = base::peekExit(pid_); ended && *ended) exit_ = **ended;
  }

 private:
  // Whether the child has ended.
  base::Result<bool> wait(clock::time_point deadline, bool forWrite, bool forExit,
                          bool wakeable = false);
  base::Status readOutput();
  void readStderr();
  void drainStderr();
  void drainOutput();
  void settleExit(clock::time_point deadline);
  bool waitExit(clock::time_point until);
  void signalGroup(int sig);
  void endLeftovers();
  std::shared_ptr<const base::JSONValue> parseMessage(std::string line);
  void noteStray(std::string_view line);
  void noteDeadline(clock::time_point deadline);
  std::chrono::nanoseconds waited(clock::time_point deadline) const;
  std::string ending() const;
  base::Error failure(std::string text, int sysErrno = 0) const;

  stdioServer server_;
  pid_t pid_;
  int in_;
  int out_;
  int err_;
  int exitFd_ = -1;
  lineSplitter lines_;
  std::unique_ptr<char[]> chunk_;
  std::string stderr_;
  bool stderrCut_ = false;
  std::vector<std::string> strays_;
  std::optional<base::childExit> exit_;
  bool outputEnded_ = false;
  bool drainedAfterExit_ = false;
  bool closed_ = false;
  std::optional<base::Error> readBroken_;
  std::optional<base::Error> writeBroken_;
  clock::time_point spanDeadline_{};
  clock::time_point spanStart_{};
  std::atomic<bool> woken_{false};
  base::wakePipe wake_;  // without it, a waiting next() still ends at its deadline
};

// Sleeps until the deadline or until something happens, reading whatever the server wrote in
// the meantime.
base::Result<bool> stdioTransport::wait(clock::time_point deadline, bool forWrite, bool forExit,
                                        bool wakeable) {
  pollfd fds[5];
  int count = 0;
  auto add = [&](int fd, short events) {
    if (fd < 0) return -1;
    fds[count] = pollfd{fd, events, 0};
    return count++;
  };
  const int outAt = add(out_, POLLIN);
  const int errAt = add(err_, POLLIN);
  if (forWrite) add(in_, POLLOUT);
  const int exitAt = forExit ? add(exitFd_, POLLIN) : -1;
  const int wakeAt = wakeable ? add(wake_.fd(), POLLIN) : -1;
  int timeout = pollTimeout(deadline);
  if (forExit && exitFd_ < 0) timeout = std::min(timeout, static_cast<int>(kExitPoll.count()));
  // Once closing, the shutdown runs to its end whatever arrives.
  auto interrupted = [&]() -> base::Result<bool> {
    return std::unexpected(
        base::interruptedWhile(base::format("waiting for MCP server %q", server_.name)));
  };
  if (!closed_ && base::pendingInterrupt() != 0) return interrupted();
  timespec span{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000};
  if (::ppoll(fds, static_cast<nfds_t>(count), &span, base::interruptWindow()) < 0) {
    if (errno == EINTR && !closed_ && base::pendingInterrupt() != 0) return interrupted();
    if (errno == EINTR) return exit_.has_value();
    return base::fail("cannot wait for MCP server %q: %w", server_.name,
                      base::systemError("poll", "", errno));
  }
  if (outAt >= 0 && fds[outAt].revents != 0) {
    if (auto status = readOutput(); !status) return std::unexpected(status.error());
  }
  if (errAt >= 0 && fds[errAt].revents != 0) readStderr();
  if (wakeAt >= 0 && fds[wakeAt].revents != 0) wake_.drain();
  if (forExit && (exitFd_ < 0 || (exitAt >= 0 && fds[exitAt].revents != 0))) {
    auto ended = base::peekExit(pid_);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) exit_ = **ended;
  }
  return exit_.has_value();
}

base::Status stdioTransport::readOutput() {
  ssize_t n = ::read(out_, chunk_.get(), kReadChunk);
  if (n > 0) {
    // Once closing, what the server still says is of no interest; it is read only so that
    // the server never blocks on a full pipe.
    if (!closed_) lines_.feed(std::string_view(chunk_.get(), static_cast<std::size_t>(n)));
    return {};
  }
  if (n == 0) {
    outputEnded_ = true;
    closeFd(out_);
    // A last line without its line feed is no message, but it may say what went wrong.
    if (!closed_) noteStray(lines_.unfinished());
    return {};
  }
  if (errno == EAGAIN || errno == EINTR) return {};
  return base::fail("cannot read from MCP server %q: %w", server_.name,
                    base::systemError("read", "", errno));
}

void stdioTransport::readStderr() {
  ssize_t n = ::read(err_, chunk_.get(), kReadChunk);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // The server's stderr only ever adds to messages; a failure to read it ends nothing.
    closeFd(err_);
    return;
  }
  std::string_view piece(chunk_.get(), static_cast<std::size_t>(n));
  if (server_.showStderr && server_.stderrSink != nullptr) server_.stderrSink->write(piece);
  stderr_.append(piece);
  if (stderr_.size() > 2 * kStderrTail) {
    stderr_.erase(0, stderr_.size() - kStderrTail);
    stderrCut_ = true;
  }
}

// What the server wrote to stderr before it went quiet, without waiting for more.
void stdioTransport::drainStderr() {
  // A server that writes without end must not hold us here.
  for (int reads = 0; err_ >= 0 && reads < 16; ++reads) {
    pollfd fd{err_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return;
    readStderr();
  }
}

// Gives a server whose output ended a moment to exit, so that its status can be reported.
void stdioTransport::settleExit(clock::time_point deadline) {
  auto until = std::min(deadline, clock::now() + kExitSettle);
  while (!exit_) {
    auto ended = base::peekExit(pid_);
    if (!ended) break;
    if (*ended) {
      exit_ = **ended;
      break;
    }
    if (clock::now() >= until) break;
    if (!wait(until, false, true)) break;
  }
  drainStderr();
}

std::shared_ptr<const base::JSONValue> stdioTransport::parseMessage(std::string line) {
  if (base::isBlank(line)) return nullptr;
  // As over HTTP: members below the second level stay text until looked into, and a reply's
  // numbers are shown in their shortest round-trip form.
  auto source = std::make_shared<const std::string>(std::move(line));
  auto parsed = base::parseJSONLazily(source, 2);
  if (!parsed || !parsed->isObject()) {
    noteStray(*source);
    return nullptr;
  }
  return std::make_shared<const base::JSONValue>(std::move(*parsed));
}

void stdioTransport::noteStray(std::string_view line) {
  if (base::isBlank(line)) return;
  if (strays_.size() == kStrayLines) strays_.erase(strays_.begin());
  strays_.push_back(shortened(line, kStrayLineBytes));
}

void stdioTransport::noteDeadline(clock::time_point deadline) {
  if (deadline == spanDeadline_) return;
  spanDeadline_ = deadline;
  spanStart_ = clock::now();
}

std::chrono::nanoseconds stdioTransport::waited(clock::time_point deadline) const {
  return base::roundedSpan(deadline == spanDeadline_ ? deadline - spanStart_ : clock::duration{});
}

std::string stdioTransport::ending() const { return exit_ ? " and " + base::exitText(*exit_) : ""; }

// Every failure ends with what the server said besides messages: stray lines, then stderr.
base::Error stdioTransport::failure(std::string text, int sysErrno) const {
  if (!strays_.empty()) {
    text += "; it wrote lines that are not JSON-RPC messages:";
    for (const auto& line : strays_) text += " " + base::quote(line);
  }
  std::string_view tail = stderr_;
  if (tail.size() > kStderrTail) tail.remove_prefix(tail.size() - kStderrTail);
  if (stderrCut_ || tail.size() < stderr_.size()) {
    // Start at a whole line when there is one.
    std::size_t newline = tail.find('\n');
    if (newline != std::string_view::npos && newline + 1 < tail.size())
      tail.remove_prefix(newline + 1);
  }
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  if (!base::isBlank(tail)) text += "; its last stderr lines:\n" + printable(tail);
  return base::Error(std::move(text), sysErrno);
}

base::Status stdioTransport::send(const outgoingMessage& message, clock::time_point deadline) {
  if (closed_) return base::fail("MCP server %q: the exchange has ended", server_.name);
  if (writeBroken_) return std::unexpected(*writeBroken_);
  noteDeadline(deadline);
  const std::string& text = message.text;
  const std::size_t total = text.size() + 1;
  std::size_t done = 0;
  while (done < total) {
    iovec pieces[2];
    int count = 0;
    if (done < text.size())
      pieces[count++] = iovec{const_cast<char*>(text.data()) + done, text.size() - done};
    pieces[count++] = iovec{const_cast<char*>("\n"), 1};
    auto wrote = writeHoldingSIGPIPE(in_, pieces, count);
    if (!wrote) return std::unexpected(wrote.error());
    if (wrote->written >= 0) {
      done += static_cast<std::size_t>(wrote->written);
      continue;
    }
    if (wrote->err == EINTR) continue;
    if (wrote->err == EPIPE) {
      settleExit(deadline);
      writeBroken_ =
          failure(base::format("MCP server %q closed its input%s", server_.name, ending()));
      return std::unexpected(*writeBroken_);
    }
    if (wrote->err != EAGAIN) {
      writeBroken_ = base::errorf("cannot write to MCP server %q: %w", server_.name,
                                  base::systemError("write", "", wrote->err));
      return std::unexpected(*writeBroken_);
    }
    if (clock::now() >= deadline) {
      drainStderr();
      base::Error late = failure(base::format("MCP server %q did not read its input within %s",
                                              server_.name, waited(deadline)));
      // Half a line on the pipe would garble whatever came next.
      if (done > 0) writeBroken_ = late;
      return std::unexpected(late);
    }
    // Reading on while we wait: a server that writes while we write must not block on us.
    if (auto woke = wait(deadline, true, false); !woke) return std::unexpected(woke.error());
  }
  return {};
}

base::Result<incomingMessage> stdioTransport::next(clock::time_point deadline) {
  if (closed_) return base::fail("MCP server %q: the exchange has ended", server_.name);
  noteDeadline(deadline);
  for (;;) {
    while (!readBroken_) {
      auto line = lines_.next();
      if (!line) {
        readBroken_ =
            failure(base::format("MCP server %q sent a %s", server_.name, line.error().message()));
        break;
      }
      if (!*line) break;
      if (auto message = parseMessage(std::move(**line))) return incomingMessage{message, {}};
    }
    if (readBroken_) return std::unexpected(*readBroken_);
    if (outputEnded_) {
      settleExit(deadline);
      return std::unexpected(
          failure(base::format("MCP server %q closed its output%s", server_.name, ending())));
    }
    if (exit_) {
      // Ended, while something it started keeps its output open: all it wrote is in the pipe.
      if (!drainedAfterExit_) {
        drainedAfterExit_ = true;
        drainOutput();
        continue;
      }
      drainStderr();
      return std::unexpected(failure(base::format("MCP server %q %s before it answered",
                                                  server_.name, base::exitText(*exit_))));
    }
    if (woken_.exchange(false)) return std::unexpected(wokenUp());
    if (clock::now() >= deadline) {
      drainStderr();
      if (auto ended = base::peekExit(pid_); ended && *ended) exit_ = **ended;
      std::string text =
          base::format("MCP server %q did not answer within %s", server_.name, waited(deadline));
      if (exit_) text += "; it " + base::exitText(*exit_);
      return std::unexpected(failure(std::move(text), ETIMEDOUT));
    }
    if (auto woke = wait(deadline, false, true, true); !woke) return std::unexpected(woke.error());
  }
}

void stdioTransport::drainOutput() {
  while (out_ >= 0) {
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return;
    if (!readOutput()) return;
  }
}

// True once the child has ended; it stays a zombie, holding its process group's id, until
// reaped.
bool stdioTransport::waitExit(clock::time_point until) {
  while (!exit_) {
    auto ended = wait(until, false, true);
    if (!ended) return false;
    if (*ended) return true;
    if (clock::now() >= until) return false;
  }
  return true;
}

void stdioTransport::signalGroup(int sig) {
  // A server that moved itself to a group of its own still gets the signal.
  if (::kill(-pid_, sig) != 0) (void)::kill(pid_, sig);
}

// A server's own children may outlive it and keep its pipes open; they go too, and their
// end is watched for, not the end of the pipes.
void stdioTransport::endLeftovers() {
  // With the group empty its id may already name someone else's group.
  if (::kill(-pid_, 0) != 0 || !base::groupHasLiveMembers(pid_)) return;
  for (int sig : {SIGTERM, SIGKILL}) {
    (void)::kill(-pid_, sig);
    auto until = clock::now() + server_.exitGrace;
    auto step = std::chrono::milliseconds(1);
    while (base::groupHasLiveMembers(pid_)) {
      if (clock::now() >= until) break;
      // Waiting here also keeps the pipes drained, so nothing blocks on a full one.
      if (!wait(std::min(until, clock::now() + step), false, false)) break;
      step = std::min(step * 2, kLeftoverPollMax);
    }
    if (!base::groupHasLiveMembers(pid_)) return;
  }
}

void stdioTransport::close() {
  if (closed_) return;
  closed_ = true;
  closeFd(in_);
  if (!waitExit(clock::now() + server_.exitGrace)) {
    signalGroup(SIGTERM);
    if (!waitExit(clock::now() + server_.exitGrace)) signalGroup(SIGKILL);
  }
  if (auto reaped = base::reapChild(pid_)) exit_ = *reaped;
  endLeftovers();
  base::releaseChildGroup(pid_);
  closeFd(out_);
  closeFd(err_);
  closeFd(exitFd_);
}

}  // namespace

base::Result<std::unique_ptr<transport>> startStdioServer(stdioServer server) {
  const std::string name = server.name;
  auto cannotStart = [&](const base::Error& cause) {
    return base::fail("cannot start MCP server %q: %w", name, cause);
  };
  if (server.argv.empty()) return base::fail("cannot start MCP server %q: no command", name);
  pipePair input, output, errors;
  for (pipePair* pipe : {&input, &output, &errors}) {
    if (auto status = pipe->open(); !status) return cannotStart(status.error());
  }
  // Only our ends: a server handed a non-blocking stdin would see EAGAIN.
  for (int fd : {input.write(), output.read(), errors.read()}) {
    if (auto status = setNonBlocking(fd); !status) return cannotStart(status.error());
  }
  // The server is in a group of its own, out of reach of the terminal's ctrl-c: a signal to us
  // must end it before we go.
  base::deferInterrupts();
  auto pid = base::spawnProcess({
      .argv = server.argv,
      .searchPath = true,
      .stdinFd = input.read(),
      .stdoutFd = output.write(),
      .stderrFd = errors.write(),
      .withoutEnv = server.withoutEnv,
      .newProcessGroup = true,
      .environment = server.env,
      .cwd = server.cwd,
  });
  if (!pid) return cannotStart(pid.error());
  base::guardChildGroup(*pid);
  // Our copies of the child's ends would keep its output from ever ending.
  input.closeRead();
  output.closeWrite();
  errors.closeWrite();
  auto started = std::make_unique<stdioTransport>(std::move(server), *pid, input.releaseWrite(),
                                                  output.releaseRead(), errors.releaseRead());
  if (auto status = started->watchExit(); !status) return cannotStart(status.error());
  return std::unique_ptr<transport>(std::move(started));
}

}  // namespace nimbrel::mcp
