/*
 * Runs the process behind an open session. It rebuilds a command line from the request file,
 * starts the MCP session, listens on the socket and then writes the record that tells the waiting
 * `session open` it is ready. serveKeptSession holds control until it returns the reason for
 * ending, calling back to refresh the record or to reopen a session whose token was refused. The
 * callbacks use locals of runSessionKeeper by reference, so they must not outlive that call.
 */
#include "cli/session_keeper_command.h"

#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "cli/tool_backend.h"
#include "mcp/keeper.h"
#include "mcp/kept_frames.h"
#include "mcp/kept_paths.h"
#include "mcp/kept_socket.h"

namespace nimbrel::cli {
namespace {

using namespace std::chrono_literals;

// A server chosen by name is recorded under that name, and any other by its targetLabel.
std::string targetLabelOf(const toolEndpoint& endpoint) {
  if (!endpoint.serverName.empty()) return base::format("server %q", endpoint.serverName);
  return targetLabel(endpoint);
}

}  // namespace

base::Status runSessionKeeper(const commandLine& cl, const base::Streams& io) {
  const std::string requestPath = base::trim(getFlag(cl, "request-file"));
  if (requestPath.empty()) return base::fail("--request-file is required");
  // The file is removed right after reading and before any check, so even a malformed request does
  // not leave its flags, perhaps a token, on disk.
  auto content = base::readFile(requestPath);
  (void)base::removeFile(requestPath);
  if (!content) return base::fail("read the session request: %w", content.error());
  auto request = base::parseJSON(*content);
  if (!request || !request->findString("name") || !request->find("args") ||
      !request->find("args")->isArray()) {
    return base::fail("the session request is malformed");
  }
  const std::string name = *request->findString("name");
  if (auto ok = mcp::checkSessionName(name); !ok) return std::unexpected(ok.error());
  // The two leading words put the flags where parseArgv would find them on a typed line, as in
  // {"session", "keeper", "--server=files"}. Entries that are not strings are skipped.
  std::vector<std::string> words = {"session", "keeper"};
  for (const auto& word : request->find("args")->asArray()) {
    if (word.isString()) words.push_back(word.asString());
  }
  const commandLine target = parseArgv(words);
  const base::JSONValue* idleValue = request->find("idle_timeout_ms");
  // A missing or non-numeric value falls back to the default; 1800000 gives thirty minutes.
  const auto idle = std::chrono::milliseconds(
      idleValue && idleValue->isNumber()
          ? static_cast<long long>(idleValue->asNumber())
          : std::chrono::milliseconds(mcp::kDefaultKeptIdleTimeout).count());

  auto dir = mcp::keptSessionDir();
  if (!dir) return std::unexpected(dir.error());
  const mcp::keptSessionPaths paths = mcp::keptSessionPathsIn(*dir, name);
  auto endpoint = resolveToolEndpoint(target, io, "session");
  if (!endpoint) return std::unexpected(endpoint.error());

  // Each request's progress and log lines go to its own caller (requestHooks).
  mcp::keptToolsWatch tools;
  mcp::clientHooks hooks{
      .onNotification = [&tools](std::string_view method) { tools.notified(method); }};
  auto opened = mcp::openMCPSession(*endpoint, hooks);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<mcp::mcpSession> session = std::move(*opened);
  // The session starts before the socket exists, so no command can connect to a server that is not
  // initialized. From here on, each early return closes the session first.
  if (auto started = session->start(); !started) {
    session->close();
    return std::unexpected(started.error());
  }
  auto listener = mcp::listenKeptSocket(paths.socket);
  if (!listener) {
    session->close();
    return std::unexpected(listener.error());
  }

  const mcp::serverIdentity& server = session->server();
  // The timeout is rounded up to whole seconds: 1500 ms is recorded as 2, and a positive one is
  // never shown as 0.
  mcp::keptSessionRecord record{
      .name = name,
      .pid = ::getpid(),
      .target = targetLabelOf(*endpoint),
      .socket = paths.socket,
      .log = paths.log,
      .started = base::utcTimeText(),
      .idleTimeoutSeconds = std::chrono::ceil<std::chrono::seconds>(idle).count(),
      .serverName = server.name,
      .serverVersion = server.version,
  };
  record.lastUsed = record.started;
  // Whole or not at all, as `session list` may read it any time; not flushed to disk, which
  // would cost every call milliseconds for a time of last use.
  auto writeRecord = [&] {
    const std::string temporary = paths.record + ".tmp";
    if (base::writeFile(temporary, base::writeIndentedJSON(toJSON(record)) + "\n", 0600)) {
      (void)base::renameFile(temporary, paths.record);
    }
  };
  // This first write is what `session open` waits for, so it must come after the socket is
  // listening.
  writeRecord();
  io.err.write(base::format("kept session %s open on %s, pid %d\n", name, paths.socket,
                            static_cast<long long>(::getpid())));

  mcp::keeperConfig config{
      .listenFd = *listener,
      .socketPath = paths.socket,
      .idleTimeout = idle,
      .allowedUID = ::geteuid(),
      .hello = base::JSONObject{{"server", mcp::toJSON(server)},
                                {"url", endpoint->command ? std::string() : endpoint->url},
                                {"command", endpoint->command ? endpoint->command->name : ""},
                                {"server_name", endpoint->serverName}},
      // The record keeps whole seconds: within one, nothing changes to write.
      .onUsed =
          [&] {
            std::string now = base::utcTimeText();
            if (now == record.lastUsed) return;
            record.lastUsed = std::move(now);
            writeRecord();
          },
      // As a direct call does: a stored sign-in the server calls invalid is renewed, once a
      // request, and the request sent again in a new session.
      .reopen = [&](const base::Error& failure) -> std::unique_ptr<mcp::mcpSession> {
        // Null means that there is no replacement session. Only a refused stored token leads to a
        // renewal; other failures return at once.
        if (!mcp::refusedStoredToken(*endpoint, failure)) return nullptr;
        if (auto renewed = mcp::renewStoredSignIn(*endpoint); !renewed) {
          io.err.write(base::format("renewing the sign-in failed: %v\n", renewed.error()));
          return nullptr;
        }
        // Opened after the renewal from the same endpoint and with the same hooks, and handed over
        // only once it has started.
        auto fresh = mcp::openMCPSession(*endpoint, hooks);
        if (!fresh || !(*fresh)->start()) return nullptr;
        return std::move(*fresh);
      },
  };
  std::string reason = mcp::serveKeptSession(session, tools, config, io.err);
  // The socket goes first: from then on no command can reach a session that is closing.
  ::close(*listener);
  (void)base::removeFile(paths.socket);
  // The record must outlast this call: `session close` takes its removal as the end of the
  // session, and would otherwise report success while the server is still shutting down.
  session->close();
  (void)base::removeFile(paths.record);
  io.err.write(base::format("kept session %s ended: %s\n", name, reason));
  return {};
}

}  // namespace nimbrel::cli
