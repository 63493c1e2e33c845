// A stdio MCP server with one scripted behaviour per run, most of them hostile, for the
// transport's tests: scripted_stdio_server MODE [ARG].
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"

extern char** environ;

namespace {

using nimbrel::base::JSONValue;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(90);  // the reader has gone
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void say(std::string_view line) { writeAll(1, std::string(line) + "\n"); }
void logLine(std::string_view line) { writeAll(2, std::string(line) + "\n"); }

// Blocks for the next line of stdin; nullopt at its end.
std::optional<std::string> readLine() {
  static std::string pending;
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

struct request {
  std::string id;  // as written
  std::string method;
};

// The next request, notifications skipped; exits at the end of input.
request readRequest() {
  for (;;) {
    auto line = readLine();
    if (!line) std::exit(0);
    auto message = nimbrel::base::parseJSON(*line, {.keepNumberText = true});
    if (!message || !message->isObject()) {
      logLine("not a JSON object: " + *line);
      std::exit(4);
    }
    const JSONValue* id = message->find("id");
    const std::string* method = message->findString("method");
    if (id == nullptr || method == nullptr) continue;
    return {nimbrel::base::writeCompactJSON(*id), *method};
  }
}

// Numbers that a reader converting to double would change.
std::string answer(const request& req) {
  std::string method;
  nimbrel::base::appendCompactJSON(method, JSONValue(req.method));
  return R"({"jsonrpc":"2.0","id":)" + req.id + R"(,"result":{"method":)" + method +
         R"(,"structuredContent":{"price":1.50,"big":123456789012345678901,"tiny":1e-400}}})";
}

void echoForever() {
  for (;;) say(answer(readRequest()));
}

void sleepForever() {
  for (;;) ::pause();
}

// Waits for the end of input, as a server that ignores nothing else would.
void untilEndOfInput() {
  while (readLine()) {
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  nimbrel::base::appendCompactJSON(out, JSONValue(text));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";

  if (mode == "echo") echoForever();

  if (mode == "banner") {
    say("Starting demo server v1.2");
    say("");
    say("[info] listening on stdio\r");
    say("[1,2]");             // a batch is no message here
    say("{\"truncated\": ");  // broken JSON
    say("\"just a string\"");
    echoForever();
  }

  if (mode == "split") {
    std::string text = answer(readRequest()) + "\n";
    std::size_t third = text.size() / 3;
    for (std::string_view piece :
         {std::string_view(text).substr(0, third), std::string_view(text).substr(third, third),
          std::string_view(text).substr(2 * third)}) {
      writeAll(1, piece);
      ::usleep(30 * 1000);
    }
    echoForever();
  }

  if (mode == "line-of") {
    // A notification whose whole line (without its line feed) is exactly `arg` bytes.
    request req = readRequest();
    const std::string head =
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")";
    const std::string tail = R"("}})";
    std::size_t size = std::strtoul(arg.c_str(), nullptr, 10);
    say(head + std::string(size - head.size() - tail.size(), 'x') + tail);
    say(answer(req));
    echoForever();
  }

  if (mode == "server-requests") {
    request req = readRequest();
    say(R"({"jsonrpc":"2.0","id":"s1","method":"ping"})");
    auto pong = readLine();
    if (!pong || pong->find(R"("id":"s1")") == std::string::npos) {
      logLine("no answer to ping");
      return 4;
    }
    say(R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})");
    auto refusal = readLine();
    if (!refusal || refusal->find(R"("id":7)") == std::string::npos) {
      logLine("no answer to sampling/createMessage");
      return 4;
    }
    say(answer(req));
    echoForever();
  }

  if (mode == "exit") {
    readRequest();
    logLine("starting up");
    logLine("fatal: missing API key");
    return std::atoi(arg.c_str());
  }

  if (mode == "exit-at-once") {
    logLine("cannot start");
    return 5;
  }

  if (mode == "close-stdout") {
    readRequest();
    ::close(1);
    logLine("closed stdout");
    untilEndOfInput();
    return 0;
  }

  if (mode == "silent") {
    untilEndOfInput();
    return 0;
  }

  if (mode == "stderr-flood") {
    // More than any pipe holds: a reader that leaves stderr alone never gets the answer.
    request req = readRequest();
    std::string line(1023, '.');
    line += '\n';
    for (int i = 0; i < 1024; ++i) writeAll(2, line);
    logLine("last words");
    say(answer(req));
    echoForever();
  }

  if (mode == "chatty") {
    // Writes more than a pipe holds before reading anything.
    std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")" +
                       std::string(4000, 'n') + R"("}})";
    for (int i = 0; i < 256; ++i) say(note);
    echoForever();
  }

  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    untilEndOfInput();
    sleepForever();
  }

  if (mode == "orphaned-output") {
    // Dies before answering while the grandchild keeps stdout open: no end of output comes.
    pid_t pid = ::fork();
    if (pid < 0) return 6;
    if (pid == 0) sleepForever();
    readRequest();
    logLine("crashing");
    return std::atoi(arg.c_str());
  }

  if (mode == "grandchild") {
    // The grandchild keeps stdout and stderr open and outlives us.
    pid_t pid = ::fork();
    if (pid < 0) return 6;
    if (pid == 0) {
      if (arg == "ignore-term") ::signal(SIGTERM, SIG_IGN);
      sleepForever();
    }
    say(answer(readRequest()));
    return 0;
  }

  if (mode == "bytes") {
    request req = readRequest();
    say("\xff\xfe raw bytes");
    // Latin-1 and a stray byte inside a string.
    say(R"({"jsonrpc":"2.0","id":)" + req.id +
        R"(,"result":{"content":[{"text":"caf)"
        "\xe9 \xff"
        R"("}]}})");
    echoForever();
  }

  if (mode == "describe") {
    request req = readRequest();
    std::string env = "[";
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (env.size() > 1) env += ',';
      env += quoted(*entry);
    }
    env += ']';
    std::string args = "[";
    for (int i = 0; i < argc; ++i) {
      if (i > 0) args += ',';
      args += quoted(argv[i]);
    }
    args += ']';
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return 7;
    say(R"({"jsonrpc":"2.0","id":)" + req.id + R"(,"result":{"argv":)" + args + R"(,"cwd":)" +
        quoted(cwd) + R"(,"env":)" + env + "}}");
    echoForever();
  }

  logLine("unknown mode: " + mode);
  return 2;
}
