// The stdio transport against a scripted server that misbehaves one way per run; every run
// must end in time, with the exact answer or message, and leave no process or descriptor.
#include "mcp/stdio_transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/output.h"
#include "mcp/stdio_line_reader.h"

namespace nimbrel::mcp {
namespace {

using namespace std::chrono_literals;
using clock = deadlineClock;

// Feeds prepared chunks to the line splitter on its own, then runs the whole transport against
// real child processes. A transport test fills in a stdioServer, whose arguments pick how the
// child behaves, starts it, trades messages through send() and next() under a deadline, and
// compares complete texts, so a change of wording in a message fails here too. The process and
// descriptor helpers look at the system from outside the transport. Descriptors must therefore be
// counted before the start, and the server's pid taken while it still runs, for the checks after
// the end to mean anything.
const std::string kServer = NIMBREL_SCRIPTED_STDIO_SERVER;

// Every process /proc lists, with its parent, group and state.
struct procEntry {
  pid_t pid;
  pid_t ppid;
  // Still names the server's group after a member's parent has died, when ppid no longer leads
  // back to the server.
  pid_t pgrp;
  // The one-letter state from the stat line: 'Z' is a zombie and 'X' a dead process.
  char state;
};

// A snapshot that is not atomic: processes come and go while /proc is read, so an entry that
// cannot be read or parsed is left out and does not fail the test.
std::vector<procEntry> processes() {
  std::vector<procEntry> all;
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    std::string name = dir.path().filename();
    // Process directories have names of digits alone. This also keeps names such as "self" away
    // from std::stoi below, which would throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "stat");
    std::string stat;
    // The process may have ended since the directory was listed; then there is no line to read.
    if (!std::getline(in, stat)) continue;
    // The program's name stands in parentheses and may itself hold spaces or ')', so the fields
    // are counted from the last one. In "42 (a) b) S 1 42" that is index 8: the state 'S' is at
    // 10, and the parent 1 and group 42 are parsed from 11 on.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    procEntry entry{std::stoi(name), 0, 0, stat[close + 2]};
    if (std::sscanf(stat.c_str() + close + 3, "%d %d", &entry.ppid, &entry.pgrp) != 2) continue;
    all.push_back(entry);
  }
  return all;
}

// The server just started: the one running child of this process.
pid_t serverPid() {
  // The result is -1 when no child runs and -2 when more than one does. Both fail a check for a
  // positive pid, and -2 also fails the check that a failed start left nothing.
  pid_t found = -1;
  for (const auto& p : processes()) {
    if (p.ppid == ::getpid() && p.state != 'Z') {
      if (found != -1) return -2;
      found = p.pid;
    }
  }
  return found;
}

// Zombies do not count: here orphans may never be reaped.
bool groupLives(pid_t pgid) {
  // Signal 0 delivers nothing and just asks whether the group exists. ESRCH settles it, but
  // success does not, since a zombie still counts as a member; the states in /proc decide then.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  for (const auto& p : processes()) {
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') return true;
  }
  return false;
}

// The descriptor that the iteration itself opens is counted too. It is there in each call, so two
// counts can be compared, but one alone is not the exact number.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The arguments follow the program's path and choose the script. The environment is replaced by a
// fixed PATH, so the run does not depend on what the tester has set.
stdioServer scripted(std::string name, std::vector<std::string> args) {
  stdioServer server;
  server.name = std::move(name);
  server.argv = {kServer};
  server.argv.insert(server.argv.end(), args.begin(), args.end());
  server.env = {"PATH=/usr/bin:/bin"};
  return server;
}

// params is pasted in as it is and must already be valid JSON. The method and id are passed beside
// the text as well, and must agree with what the text says.
outgoingMessage request(std::int64_t id, std::string params = "{}") {
  return {R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" +
              params + "}",
          "tools/call", id};
}

// Writes the parsed message back out, so comparisons do not depend on the spacing the server
// chose. The expected texts list object keys in alphabetical order.
std::string compact(const incomingMessage& message) {
  return base::writeCompactJSON(*message.message);
}

// What the scripted server answers to request 1 (it writes 123456789012345678901, 1.50 and
// 1e-400), with a reply's numbers in their shortest round-trip form, as over HTTP.
const std::string kAnswer =
    R"({"id":1,"jsonrpc":"2.0","result":{"method":"tools/call","structuredContent":)"
    R"({"big":123456789012345680000,"price":1.5,"tiny":0}}})";

// Lines cut before a failure are kept beside the error, so a case can check both.
struct splitOutcome {
  std::vector<std::string> lines;
  std::string error;  // "" when none came
};

// Feeds the chunks one by one and takes every line as soon as it is whole.
splitOutcome split(const std::vector<std::string>& chunks, std::size_t maxLine,
                   lineSplitter* splitter = nullptr) {
  // Used when the caller passes no splitter. A caller that wants to look at the unfinished rest
  // afterwards passes its own, which outlives this call.
  lineSplitter own(maxLine);
  lineSplitter& lines = splitter != nullptr ? *splitter : own;
  splitOutcome out;
  for (const auto& chunk : chunks) {
    lines.feed(chunk);
    // One chunk can complete several lines, so the splitter is emptied before the next chunk goes
    // in.
    for (;;) {
      // There are three outcomes: a failure, success without a value when no whole line is there
      // yet, and a line, which may be empty. An empty line must not be taken for the second.
      auto line = lines.next();
      if (!line) {
        // Later chunks are not fed. With a cap of 3 and the chunks "ab", "c", "d", "\n", the line
        // has 3 bytes after "c" and passes, then fails at "d" before its line feed is seen.
        out.error = line.error().message();
        return out;
      }
      if (!*line) break;
      out.lines.push_back(std::move(**line));
    }
  }
  return out;
}

TEST(LineSplitter, CutsLinesAndHoldsTheCap) {
  // A case that leaves out the last field expects nothing unfinished. For cases with an error that
  // field is not looked at.
  struct Case {
    std::string fault;
    std::vector<std::string> chunks;
    std::size_t maxLine;
    std::vector<std::string> lines;
    std::string error;
    std::string unfinished;
  } cases[] = {
      {"lines across chunks",
       {"{\"a\"", ":1}\n{\"b\":2}\n{"},
       100,
       {"{\"a\":1}", "{\"b\":2}"},
       "",
       "{"},
      {"one carriage return before the line feed goes",
       {"a\r\n", "b\r\r\n", "c\rd\n", "\r", "\n"},
       100,
       {"a", "b\r", "c\rd", ""},
       ""},
      {"empty lines are lines", {"\n\n"}, 100, {"", ""}, ""},
      {"a line exactly at the cap", {"abc\n", "abc"}, 3, {"abc"}, "", "abc"},
      // the carriage return counts: the cap is on what comes before the line feed
      {"a finished line past the cap", {"ab\nabc\r\n"}, 3, {"ab"}, "line longer than 3 bytes"},
      {"an unfinished line past the cap, after whole lines",
       {"ab\nabcd"},
       3,
       {"ab"},
       "line longer than 3 bytes"},
      {"an unfinished line growing past the cap",
       {"ab", "c", "d", "\n"},
       3,
       {},
       "line longer than 3 bytes"},
      {"the cap in MiB", {std::string((1 << 20) + 1, 'x')}, 1 << 20, {}, "line longer than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Made here and handed to split(), because the checks below go on using the same splitter
    // after the chunks are through.
    lineSplitter lines(c.maxLine);
    splitOutcome out = split(c.chunks, c.maxLine, &lines);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(lines.unfinished(), c.unfinished);
    } else {
      // Nothing comes after a failure, whatever follows.
      lines.feed("ok\n");
      EXPECT_FALSE(lines.next());
    }
  }

  // Many short lines in odd pieces: the consumed start of the buffer is dropped on the way.
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    expected.push_back("line " + std::to_string(i));
    stream += expected.back() + (i % 2 == 0 ? "\n" : "\r\n");
  }
  std::vector<std::string> chunks;
  // Pieces of 7 bytes do not keep step with the line lengths, so cuts fall at changing places,
  // between a carriage return and its line feed among them.
  for (std::size_t at = 0; at < stream.size(); at += 7) chunks.push_back(stream.substr(at, 7));
  splitOutcome out = split(chunks, 16);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.lines, expected);
}

TEST(StdioTransport, AnswersComeThroughAHostileOutput) {
  // maxLine limits what the server sends and not what we send: the last case passes a request of
  // more than 1 MiB under a cap of 1 MiB.
  struct Case {
    std::string fault;
    std::vector<std::string> args;
    std::string answer = kAnswer;
    int notifications = 0;  // arriving before the answer
    std::size_t maxLine = std::size_t{1} << 20;
    std::size_t requestPadding = 0;
  } cases[] = {
      {"a plain answer keeps its numbers", {"echo"}},
      {"banners, blank lines, a batch and broken JSON are skipped", {"banner"}},
      {"an answer written in pieces with pauses", {"split"}},
      {"1 MiB on stderr before the answer", {"stderr-flood"}},
      {"a line exactly at the cap", {"line-of", "1000"}, kAnswer, 1, 1000},
      {"a server writing 1 MiB before it reads our 1 MiB",
       {"chatty"},
       kAnswer,
       256,
       std::size_t{1} << 20,
       std::size_t{1} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    stdioServer server = scripted(c.fault, c.args);
    server.maxLineBytes = c.maxLine;
    auto started = startStdioServer(server);
    ASSERT_TRUE(started) << started.error().message();
    transport& t = **started;
    // With 1 MiB of padding neither side's data fits a pipe's usual buffer. The server does not
    // read until it has written, so send() must take in output while it writes, or both would wait
    // until the deadline.
    std::string params = R"({"pad":")" + std::string(c.requestPadding, 'p') + R"("})";
    auto sent = t.send(request(1, params), clock::now() + 20s);
    ASSERT_TRUE(sent) << sent.error().message();
    int notifications = 0;
    for (;;) {
      auto message = t.next(clock::now() + 20s);
      ASSERT_TRUE(message) << message.error().message();
      // A message without an id is a notification. It is counted and passed over, and the first
      // message with an id must be the answer.
      if (message->message->find("id") == nullptr) {
        ++notifications;
        continue;
      }
      EXPECT_EQ(compact(*message), c.answer);
      break;
    }
    EXPECT_EQ(notifications, c.notifications);
    t.close();
  }
}

// Bytes that are not UTF-8 are the JSON reader's to judge, as over HTTP: inside a string they
// are kept, anywhere else the line is no JSON and so no message.
TEST(StdioTransport, BytesThatAreNotUTF8) {
  auto started = startStdioServer(scripted("bytes", {"bytes"}));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE((*started)->send(request(1), clock::now() + 20s));
  auto answer = (*started)->next(clock::now() + 20s);
  ASSERT_TRUE(answer) << answer.error().message();
  const base::JSONValue* content = answer->message->find("result")->find("content");
  // Stops the test before at(0) is reached on something that is not an array.
  ASSERT_TRUE(content != nullptr && content->isArray());
  EXPECT_EQ(*content->asArray().at(0).findString("text"), "caf\xe9 \xff");
}

TEST(StdioTransport, FailuresNameTheServerAndQuoteWhatItSaid) {
  // With its line feed such a line is 1 KiB. The flood case thus expects three whole lines and
  // "last words", 3 * 1024 + 10 = 3082 bytes, out of the 1 MiB written.
  std::string dots(1023, '.');
  // wait also tells two kinds of failure apart: 20s where the server's own behaviour must end the
  // exchange well before, and 300ms where the deadline itself is the failure and is quoted in the
  // message.
  struct Case {
    std::string fault;
    std::vector<std::string> args;
    int answers = 0;  // arriving before the failure
    std::chrono::milliseconds wait = 20s;
    std::string message;
    std::size_t maxLine = std::size_t{1} << 20;
  } cases[] = {
      {"exit",
       {"exit", "3"},
       0,
       20s,
       "MCP server \"exit\" closed its output and exited with status 3; its last stderr "
       "lines:\nstarting up\nfatal: missing API key"},
      // nothing closes the output: the end of the server itself is noticed
      {"orphaned",
       {"orphaned-output", "5"},
       0,
       20s,
       "MCP server \"orphaned\" exited with status 5 before it answered; its last stderr "
       "lines:\ncrashing"},
      {"stdout-closed",
       {"close-stdout"},
       0,
       20s,
       "MCP server \"stdout-closed\" closed its output; its last stderr lines:\nclosed stdout"},
      {"silent", {"silent"}, 0, 300ms, "MCP server \"silent\" did not answer within 300ms"},
      {"huge",
       {"line-of", "1001"},
       0,
       20s,
       "MCP server \"huge\" sent a line longer than 1000 bytes",
       1000},
      // only the last two stray lines are kept, each quoted
      {"banner",
       {"banner"},
       1,
       300ms,
       "MCP server \"banner\" did not answer within 300ms; it wrote lines that are not "
       "JSON-RPC messages: \"{\\\"truncated\\\": \" \"\\\"just a string\\\"\""},
      {"bytes",
       {"bytes"},
       1,
       300ms,
       "MCP server \"bytes\" did not answer within 300ms; it wrote lines that are not "
       "JSON-RPC messages: \"\\xff\\xfe raw bytes\""},
      // a few KiB of the tail, from the start of a line
      {"flood",
       {"stderr-flood"},
       1,
       300ms,
       "MCP server \"flood\" did not answer within 300ms; its last stderr lines:\n" + dots + "\n" +
           dots + "\n" + dots + "\nlast words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    stdioServer server = scripted(c.fault, c.args);
    server.maxLineBytes = c.maxLine;
    auto started = startStdioServer(server);
    ASSERT_TRUE(started) << started.error().message();
    transport& t = **started;
    auto sent = t.send(request(1), clock::now() + 20s);
    ASSERT_TRUE(sent) << sent.error().message();
    int answers = 0;
    // Declared outside the loop because the result that ends the loop holds the failure checked
    // below.
    base::Result<incomingMessage> message;
    while ((message = t.next(clock::now() + c.wait))) ++answers;
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(message.error().message(), c.message);
    // The failure stays: nothing more comes after it.
    if (c.wait == 20s) {
      // Repeated just for failures the server caused. A deadline that has passed says nothing
      // final about the exchange, so the 300ms cases are left out.
      EXPECT_EQ(t.next(clock::now() + 20s).error().message(), c.message);
    }
  }
}

TEST(StdioTransport, ServerRequestsArriveBeforeTheAnswerAndAnswersReachTheServer) {
  auto started = startStdioServer(scripted("asks", {"server-requests"}));
  ASSERT_TRUE(started) << started.error().message();
  transport& t = **started;
  // One deadline covers the whole exchange here and is not renewed for each step.
  auto deadline = clock::now() + 20s;
  ASSERT_TRUE(t.send(request(1), deadline));
  auto ping = t.next(deadline);
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(compact(*ping), R"({"id":"s1","jsonrpc":"2.0","method":"ping"})");
  // A reply carries no method and expects no answer, hence the empty string and the missing id
  // beside the text. The server's id goes back in its own type, "s1" as a string here and 7 as a
  // number below.
  ASSERT_TRUE(t.send({R"({"jsonrpc":"2.0","id":"s1","result":{}})", "", std::nullopt}, deadline));
  auto foreign = t.next(deadline);
  ASSERT_TRUE(foreign) << foreign.error().message();
  EXPECT_EQ(compact(*foreign),
            R"({"id":7,"jsonrpc":"2.0","method":"sampling/createMessage","params":{}})");
  ASSERT_TRUE(t.send(
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})", "", std::nullopt},
      deadline));
  auto answer = t.next(deadline);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(compact(*answer), kAnswer);
  EXPECT_EQ(t.kind(), "stdio");
  EXPECT_EQ(t.peer(), "asks");
}

TEST(StdioTransport, WritingToAServerThatIsGoneFailsWithoutSIGPIPE) {
  // SIGPIPE keeps its default here, as in the program: a raised one would end this test.
  struct sigaction old {};
  struct sigaction dfl {};
  // The default action of SIGPIPE ends the process, so a write to the closed pipe has to come back
  // as an ordinary error for this test to go on.
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  auto started = startStdioServer(scripted("gone", {"exit-at-once"}));
  ASSERT_TRUE(started) << started.error().message();
  transport& t = **started;
  const std::string said = " and exited with status 5; its last stderr lines:\ncannot start";
  // Reading first makes sure the server is gone before anything is written. A request sent earlier
  // could still fit into the pipe's buffer and seem to succeed.
  auto first = t.next(clock::now() + 20s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "MCP server \"gone\" closed its output" + said);
  // The failure names the input this time, although the output was already reported closed: send()
  // describes what it met itself, with the same status and stderr lines.
  auto sent = t.send(request(1), clock::now() + 20s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "MCP server \"gone\" closed its input" + said);
  t.close();
  // After our own close() the message is a plain one, without status or stderr lines.
  EXPECT_EQ(t.send(request(2), clock::now() + 20s).error().message(),
            "MCP server \"gone\": the exchange has ended");
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(StdioTransport, ShownStderrArrivesWhole) {
  // Declared before the transport and so destroyed after it, since the transport keeps a pointer
  // to it.
  base::StringOutput shown;
  stdioServer server = scripted("flood", {"stderr-flood"});
  server.showStderr = true;
  server.stderrSink = &shown;
  auto started = startStdioServer(server);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE((*started)->send(request(1), clock::now() + 20s));
  ASSERT_TRUE((*started)->next(clock::now() + 20s));
  (*started)->close();
  // 1 MiB of flood and the 11 bytes of "last words\n" make 1048587. The size is checked after
  // close(), because stderr may still be arriving when the answer is already here.
  EXPECT_EQ(shown.text().size(), 1024u * 1024u + 11u);
  EXPECT_TRUE(shown.text().ends_with("\nlast words\n"));
}

TEST(StdioTransport, EnvironmentArgumentsAndDirectoryArrive) {
  // The process id keeps test runs that share a temporary directory apart.
  std::string dir = ::testing::TempDir() + "stdio-cwd-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Spaces, quotes and a dollar sign would be changed by a shell. Arriving untouched, they show
  // that the arguments go straight to the program.
  stdioServer server = scripted("describe", {"describe", "two words", "it's \"quoted\"", "$HOME"});
  // This list replaces the one from scripted() and is compared whole below, so an inherited
  // variable would show up. "EMPTY=" must arrive as set but empty, not be dropped.
  server.env = {"PATH=/usr/bin:/bin", "NIMBREL_STDIO_TEST=a b=c", "EMPTY="};
  server.cwd = dir;
  auto started = startStdioServer(server);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE((*started)->send(request(1), clock::now() + 20s));
  auto answer = (*started)->next(clock::now() + 20s);
  ASSERT_TRUE(answer) << answer.error().message();
  const base::JSONValue& result = *answer->message->find("result");
  EXPECT_EQ(base::writeCompactJSON(*result.find("env")),
            R"(["PATH=/usr/bin:/bin","NIMBREL_STDIO_TEST=a b=c","EMPTY="])");
  // The path is pasted into the JSON text unescaped, so it must not hold characters that JSON
  // escapes.
  EXPECT_EQ(base::writeCompactJSON(*result.find("argv")),
            R"([")" + kServer + R"(","describe","two words","it's \"quoted\"","$HOME"])");
  // The temporary directory may be reached through a symbolic link, while the server reports the
  // resolved path.
  EXPECT_EQ(*result.findString("cwd"), std::filesystem::canonical(dir).string());
  (*started)->close();
  std::filesystem::remove_all(dir);
}

TEST(StdioTransport, CloseLeavesNothingRunning) {
  // A grace of 10s against a limit of 5s fails as soon as one wait is sat out. The cases that
  // ignore SIGTERM must sit waits out, so their grace is 200ms: two waits before SIGKILL take
  // about 400ms, far below their 20s.
  struct Case {
    std::string fault;
    std::vector<std::string> args;
    std::chrono::milliseconds grace;
    // Generous: what matters is that no grace period was waited out.
    std::chrono::milliseconds within = 5s;
    bool sendFirst = true;
    bool byDestructor = false;
  } cases[] = {
      {"exits at once on end of input", {"echo"}, 10s},
      {"left by the destructor alone", {"echo"}, 10s, 5s, true, true},
      {"blocked writing 1 MiB to stdout", {"chatty"}, 10s, 5s, false},
      {"blocked writing 1 MiB to stderr", {"stderr-flood"}, 10s},
      // the grandchild holds the pipes: its end is waited for, not the pipes'
      {"a grandchild keeps stdout open", {"grandchild"}, 10s},
      {"ignores SIGTERM", {"ignore-term"}, 200ms, 20s},
      {"a grandchild ignores SIGTERM", {"grandchild", "ignore-term"}, 200ms, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Taken before the start, so the pipes made for this server are not part of the number.
    int descriptors = openDescriptors();
    stdioServer server = scripted(c.fault, c.args);
    server.exitGrace = c.grace;
    auto started = startStdioServer(server);
    ASSERT_TRUE(started) << started.error().message();
    pid_t pid = serverPid();
    ASSERT_GT(pid, 0);
    // The server leads its own group, which is why its pid can serve as the group id in
    // groupLives() below.
    EXPECT_EQ(::getpgid(pid), pid);
    if (c.sendFirst) {
      ASSERT_TRUE((*started)->send(request(1), clock::now() + 20s));
    }
    auto begin = clock::now();
    if (c.byDestructor) {
      started->reset();
    } else {
      (*started)->close();
      (*started)->close();
    }
    EXPECT_LT(clock::now() - begin, c.within);
    // A zombie would still accept signal 0, so ESRCH shows that the server was reaped and not
    // merely ended.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The server's own end is not enough: a grandchild stays in the group after its parent has
    // gone.
    EXPECT_FALSE(groupLives(pid));
    // Destroys the transport after close(), so whatever it still held is given back before the
    // descriptors are counted. After the destructor case it does nothing.
    started->reset();
    EXPECT_EQ(openDescriptors(), descriptors);
  }
}

TEST(StdioTransport, StartFailuresNameTheServerAndTheCause) {
  std::string dir = ::testing::TempDir() + "stdio-start-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string notExecutable = dir + "/server";
  // Mode 0644 has no execute bit, which gives the "permission denied" case. The same file later
  // stands in as a working directory to give "not a directory".
  ASSERT_TRUE(base::writeFile(notExecutable, "#!/bin/sh\nexit 0\n", 0644));
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string message;
  } cases[] = {
      {{"nimbrel-no-such-server"},
       "",
       "cannot start MCP server \"s\": exec \"nimbrel-no-such-server\": executable file not "
       "found in $PATH"},
      {{notExecutable},
       "",
       "cannot start MCP server \"s\": exec \"" + notExecutable + "\": permission denied"},
      // a path is not looked up, so PATH is not blamed
      {{"./nimbrel-no-such-server"},
       "",
       "cannot start MCP server \"s\": exec \"./nimbrel-no-such-server\": no such file or "
       "directory"},
      // a missing directory is not taken for a missing program
      {{kServer, "echo"},
       dir + "/missing",
       "cannot start MCP server \"s\": chdir " + dir + "/missing: no such file or directory"},
      {{kServer, "echo"},
       notExecutable,
       "cannot start MCP server \"s\": chdir " + notExecutable + ": not a directory"},
      {{}, "", "cannot start MCP server \"s\": no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    int descriptors = openDescriptors();
    stdioServer server{.name = "s",
                       .argv = c.argv,
                       .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                       .cwd = c.cwd};
    auto started = startStdioServer(server);
    // The cause has to come from the start itself. There is no transport yet on which a later
    // next() could report it.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_EQ(openDescriptors(), descriptors);
    // -1 means that no child is running, so an attempt that got as far as making a process has
    // also ended it.
    EXPECT_EQ(serverPid(), -1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::mcp
