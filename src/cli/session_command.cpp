// session open, list and close, and the keeper that `open` starts in the background.
#include "cli/session_command.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/documents.h"
#include "cli/session_keeper_command.h"
#include "cli/tool_backend.h"
#include "config/endpoints.h"
#include "mcp/keeper.h"
#include "mcp/kept_paths.h"
#include "mcp/kept_session_client.h"
#include "mcp/kept_socket.h"

namespace nimbrel::cli {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

void printSessionHelp(const base::Streams& io) {
  io.out.write(
      "nimbrel-cli session\n"
      "\n"
      "Keep an MCP session open across commands: the server is started (or initialized) once,\n"
      "and each command sent through the session keeps its state.\n"
      "\n"
      "Usage:\n"
      "  nimbrel-cli session open <name> (--stdio '<command>' | --jsonrpc-url <url> | --server "
      "<name>)\n"
      "                           [target flags] [--idle-timeout 30m]\n"
      "  nimbrel-cli session list\n"
      "  nimbrel-cli session close <name>\n"
      "  nimbrel-cli tool <name> --session <name> --input '<json>'   (also NIMBREL_SESSION)\n");
}

// For `session open work`, args is {"session", "open", "work"}, so the name is at index 2. A
// missing name becomes "", which the callers pass to checkSessionName before using it in a path.
std::string nameArgument(const commandLine& cl) { return cl.args.size() > 2 ? cl.args[2] : ""; }

// The flags of the command line, each as one word, for the keeper to read as its own.
std::vector<std::string> flagWords(const commandLine& cl) {
  std::vector<std::string> words;
  for (const auto& [name, values] : cl.flags) {
    // Left out because the timeout travels on its own, already checked and in milliseconds, as
    // idle_timeout_ms in the request.
    if (name == "idle-timeout") continue;
    // Name and value share one word, so a value with spaces or a leading dash stays whole. A flag
    // given twice yields two words, in the order of its values.
    for (const auto& value : values) words.push_back("--" + name + "=" + value);
  }
  for (const auto& name : cl.boolFlags) {
    // A name found in both collections was already written with its value; writing it bare as well
    // would give the keeper the flag twice.
    if (!cl.flags.contains(name)) words.push_back("--" + name);
  }
  return words;
}

base::Result<std::chrono::milliseconds> idleTimeoutOf(const commandLine& cl) {
  std::string text = base::trim(getFlag(cl, "idle-timeout"));
  if (text.empty()) return std::chrono::milliseconds(mcp::kDefaultKeptIdleTimeout);
  auto span = base::parseTimeout(text);
  if (!span) return std::unexpected(span.error());
  if (span->count() <= 0)
    return base::fail("invalid --idle-timeout %q: must be greater than zero", text);
  // Rounding up keeps a positive span from turning into zero: 0.4 ms would become 1 ms. The check
  // above has already refused zero and negative spans.
  return std::chrono::ceil<std::chrono::milliseconds>(*span);
}

// The failure document the keeper left as the last line of its log, or the log's last line.
std::string keeperFailure(const std::string& logPath) {
  auto log = base::readFile(logPath);
  if (!log) return "";
  std::string text = base::trim(*log);
  // Looks for the last line that begins with a brace and parses from there to the end. In
  // `starting\n{"error":"x"}` the match is at 8, so parsing begins at 9. With no match it begins
  // at 0, which covers a log that is nothing but the document.
  auto start = text.rfind("\n{");
  auto parsed = base::parseJSON(text.substr(start == std::string::npos ? 0 : start + 1));
  if (parsed && parsed->findString("error")) return *parsed->findString("error");
  auto line = text.rfind('\n');
  return line == std::string::npos ? text : text.substr(line + 1);
}

// Starts a keeper process and waits until it is ready. The flags are checked first, then leftovers
// of a dead keeper are cleared, the request file is written and the keeper is spawned on it. From
// there the two processes meet only through files: the keeper's record means success, and its log
// explains a failure.
base::Status openSession(const commandLine& cl, const base::Streams& io) {
  const std::string name = nameArgument(cl);
  if (auto ok = mcp::checkSessionName(name); !ok) return std::unexpected(ok.error());
  if (hasFlag(cl, "session")) {
    return base::fail("session open takes the server's flags, not --session");
  }
  auto idle = idleTimeoutOf(cl);
  if (!idle) return std::unexpected(idle.error());
  // The environment counts as well, since the keeper resolves its target from the same variables.
  if (!hasFlag(cl, "stdio") && !hasFlag(cl, "jsonrpc-url") && !hasFlag(cl, "server") &&
      config::envValue("NIMBREL_JSONRPC_URL").empty() &&
      config::envValue("NIMBREL_SERVER").empty()) {
    return base::fail("session open needs its server: give --stdio, --jsonrpc-url or --server");
  }
  // The keeper reads the same flags; a mistake is told here, before anything starts.
  auto endpoint = resolveToolEndpoint(cl, io, "session");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto dir = mcp::keptSessionDir();
  if (!dir) return std::unexpected(dir.error());
  const mcp::keptSessionPaths paths = mcp::keptSessionPathsIn(*dir, name);
  // Either file can outlast a keeper that was killed, so their presence alone proves nothing. The
  // socket decides: if something listens, the name is taken; if not, both files are stale and are
  // removed to free the name.
  if (std::filesystem::exists(paths.socket) || std::filesystem::exists(paths.record)) {
    // Only listening is asked: a keeper busy with a long call is still open.
    if (mcp::keptSessionListening(paths.socket)) {
      auto record = mcp::readKeptSessionRecord(paths.record);
      return base::fail(
          "session %q is already open (keeper pid %d); close it first with `nimbrel-cli "
          "session close %s`",
          name, record ? record->pid : 0LL, name);
    }
    (void)base::removeFile(paths.socket);
    (void)base::removeFile(paths.record);
  }

  base::JSONArray words;
  for (auto& word : flagWords(cl)) words.emplace_back(std::move(word));
  // An idle timeout of 30m is written here as 1800000. The keeper takes the name from this file
  // too, and derives the same paths from it.
  base::JSONObject request{{"args", std::move(words)},
                           {"idle_timeout_ms", base::jsonInteger(idle->count())},
                           {"name", name}};
  // The flags may hold a token: they travel in this 0600 file, never on a command line.
  if (auto written = base::replaceFileAtomically(
          paths.request, base::writeCompactJSON(base::JSONValue(std::move(request))) + "\n", 0600);
      !written)
    return written;
  (void)base::removeFile(paths.log);
  // Both output streams of the keeper go to this file. The old log was removed just before, so
  // keeperFailure cannot report an error from an earlier run.
  auto logFd = base::openAppend(paths.log, 0600);
  if (!logFd) return std::unexpected(logFd.error());
  auto executable = base::ownExecutablePath();
  if (!executable) {
    ::close(*logFd);
    return std::unexpected(executable.error());
  }
  // The argument order matters: isKeeperOf recognizes a keeper by exactly this tail of its command
  // line. The new session also makes the keeper a process group leader, which the signals sent to
  // the negated pid rely on.
  auto pid = base::spawnProcess(base::childProcess{
      .argv = {*executable, "session", "keeper", "--request-file", paths.request},
      .stdoutFd = *logFd,
      .stderrFd = *logFd,
      .newSession = true,
  });
  ::close(*logFd);
  if (!pid) {
    (void)base::removeFile(paths.request);
    return base::fail("start the keeper of session %q: %w", name, pid.error());
  }

  // Ready once its record names it; it may first have a server to start and initialize.
  const auto deadline = clock::now() + endpoint->client.timeout * 2 + 10s;
  // With a client timeout of 30s the deadline is 70s away. Each round looks at the record first,
  // then for an early exit, and last at the clock, so a keeper that became ready just in time
  // still counts as open.
  for (;;) {
    // The pid must match, so a record written by some other keeper of this name is not taken for
    // the new one.
    if (auto record = mcp::readKeptSessionRecord(paths.record); record && record->pid == *pid) {
      printResultDocument(io.out, successDocument(toJSON(*record).asObject()));
      return {};
    }
    // This only looks, and the child is reaped later. A failed look counts as still running, which
    // leaves the deadline to end the wait.
    auto ended = base::peekExit(*pid);
    if (ended && *ended) {
      (void)base::reapChild(*pid);
      (void)base::removeFile(paths.request);
      std::string why = keeperFailure(paths.log);
      return base::fail("session %q could not be opened: %s (log: %s)", name,
                        why.empty() ? base::exitText(**ended) : why, paths.log);
    }
    if (clock::now() >= deadline) {
      // Its clean-up ends it at once; a stuck one goes with all it started.
      ::kill(*pid, SIGTERM);
      // Gives the keeper up to two seconds to act on SIGTERM. It is reaped only after the SIGKILL
      // below, so until then its pid, and the group of that number, cannot pass to another
      // process.
      auto exited = base::openExitFd(*pid);
      (void)base::waitReadable(exited ? *exited : -1, clock::now() + 2s);
      if (exited) ::close(*exited);
      ::kill(-*pid, SIGKILL);
      (void)base::reapChild(*pid);
      // A killed keeper cannot remove its own files. The log stays, because the message points to
      // it.
      for (const auto& path : {paths.request, paths.socket, paths.record}) {
        (void)base::removeFile(path);
      }
      return base::fail("session %q did not open in time (log: %s)", name, paths.log);
    }
    std::this_thread::sleep_for(20ms);
  }
}

base::Status listSessions(const base::Streams& io) {
  auto dir = mcp::keptSessionDir();
  if (!dir) return std::unexpected(dir.error());
  base::JSONArray sessions;
  for (const auto& record : mcp::listKeptSessionRecords(*dir)) {
    base::JSONObject entry = toJSON(record).asObject();
    // Signal 0 delivers nothing and only tests whether the pid can be signalled. A pid may be
    // reused after a keeper dies, so the socket must answer too. A dead session is still listed,
    // with alive false, and its files are left alone.
    entry["alive"] =
        ::kill(static_cast<pid_t>(record.pid), 0) == 0 && mcp::keptSessionListening(record.socket);
    sessions.emplace_back(std::move(entry));
  }
  printResultDocument(io.out, successDocument(base::JSONObject{{"sessions", std::move(sessions)},
                                                               {"session_dir", *dir}}));
  return {};
}

// Whether `pid` runs this program's keeper for the session whose request file is `request`.
bool isKeeperOf(pid_t pid, const std::string& request) {
  auto words = base::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!words) return false;
  using namespace std::string_view_literals;
  // The kernel ends each argument in cmdline with a NUL byte. The sv literal keeps the NULs inside
  // the text, where a plain C string would end at the first one. Comparing only the end leaves the
  // path of the executable free to differ, while the request path ties the match to this one
  // session.
  return words->ends_with(std::string("\0session\0keeper\0--request-file\0"sv) + request +
                          std::string(1, '\0'));
}

// Asks the keeper to end and waits for its record to vanish. The record supplies the pid, and
// nothing is signalled until isKeeperOf has confirmed it.
base::Status closeSession(const commandLine& cl, const base::Streams& io) {
  const std::string name = nameArgument(cl);
  if (auto ok = mcp::checkSessionName(name); !ok) return std::unexpected(ok.error());
  auto dir = mcp::keptSessionDir();
  if (!dir) return std::unexpected(dir.error());
  const mcp::keptSessionPaths paths = mcp::keptSessionPathsIn(*dir, name);
  auto record = mcp::readKeptSessionRecord(paths.record);
  if (!record) {
    // No record: a keeper still starting, or one that died; its socket says which.
    if (fs::exists(paths.socket) && !mcp::keptSessionListening(paths.socket)) {
      (void)base::removeFile(paths.socket);
    }
    return std::unexpected(mcp::keptSessionNotOpen(name));
  }
  const pid_t pid = static_cast<pid_t>(record->pid);
  // A record's pid may by now be another process's: only this session's keeper is signalled.
  if (!isKeeperOf(pid, paths.request)) {
    for (const auto& path : {paths.socket, paths.record}) (void)base::removeFile(path);
    return base::fail("session %q is no longer open (its keeper is gone); its files are removed",
                      name);
  }
  // SIGTERM ends a request in progress too: it is cancelled, and the session ends properly.
  ::kill(pid, SIGTERM);
  // The keeper was started by an earlier command and is not a child of this one, so it cannot be
  // reaped here; the removal of its record stands for its end.
  const auto deadline = clock::now() + 15s;
  // The record goes last, once the session has ended.
  while (std::filesystem::exists(paths.record) && clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  bool forced = false;
  // After 15 seconds the whole process group is killed, so that a stdio server in that group goes
  // too. The keeper then has no chance to tidy up, so its files are removed here, and `forced`
  // tells the caller that the session did not end by itself.
  if (std::filesystem::exists(paths.record)) {
    ::kill(-pid, SIGKILL);
    for (const auto& path : {paths.socket, paths.record}) (void)base::removeFile(path);
    forced = true;
  }
  printResultDocument(
      io.out,
      successDocument(base::JSONObject{
          {"closed", true}, {"forced", forced}, {"name", name}, {"pid", base::jsonInteger(pid)}}));
  return {};
}

}  // namespace

base::Result<int> runSessionGroup(const commandLine& cl, const base::Streams& io) {
  const std::string second = cl.args.size() > 1 ? cl.args[1] : "";
  base::Status status;
  // `session open work --help` prints the screen and opens nothing. The keeper is excepted, so a
  // help flag never stops it from reaching runSessionKeeper.
  if (second.empty() || second == "help" || (hasFlag(cl, "help") && second != "keeper")) {
    printSessionHelp(io);
    return kExitSuccess;
  }
  if (second == "open") {
    status = openSession(cl, io);
  } else if (second == "list") {
    status = listSessions(io);
  } else if (second == "close") {
    status = closeSession(cl, io);
  } else if (second == "keeper") {
    status = runSessionKeeper(cl, io);
  } else {
    return base::fail("unknown session command: %s", second);
  }
  if (!status) return std::unexpected(status.error());
  return kExitSuccess;
}

}  // namespace nimbrel::cli
