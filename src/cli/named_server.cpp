/*
 * Finds a server by name in the configured lists and fills a client target from its entry.
 * serverNameOf picks the name, serverSearchOf collects the places to look, and useNamedServer
 * joins the entry with the command line. A stdio entry becomes a command to start; other entries
 * become a URL with headers and, at most, one source of authorization.
 */
#include "cli/named_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "config/bearer_token.h"
#include "config/child_environment.h"
#include "config/endpoints.h"
#include "config/named_servers.h"
#include "config/protocol.h"

namespace nimbrel::cli {
namespace {

base::Result<std::string> currentFolder() {
  std::string buf(4096, '\0');
  // getcwd reports ERANGE when the path doesn't fit, so the buffer doubles, 4096 then 8192 and so
  // on, until it does. Other errors end the search.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(base::systemError("getcwd", "", errno));
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the terminator getcwd wrote; otherwise the path would carry trailing null
  // bytes.
  buf.resize(buf.find('\0'));
  return buf;
}

bool namesAuthorization(const std::pair<std::string, std::string>& header) {
  return base::equalsIgnoreCaseASCII(header.first, "Authorization");
}

// --bearer-token, else --bearer-token-file; nothing from the environment, which is the gateway's.
base::Result<config::bearerTokenInfo> tokenFromFlags(const commandLine& cl) {
  config::bearerTokenInfo info;
  // A blank --bearer-token counts as not given and lets the file flag be tried.
  if (std::string token = base::trim(getFlag(cl, "bearer-token")); !token.empty()) {
    info.token = std::move(token);
  } else if (std::string path = base::trim(getFlag(cl, "bearer-token-file")); !path.empty()) {
    auto token = config::readTokenFile(path);
    // A token file that can't be read is an error, not a reason to fall through to the stored
    // sign-in.
    if (!token) return std::unexpected(token.error());
    info.token = std::move(*token);
  }
  if (!info.token.empty()) {
    info.source = "flag";
    info.credentialHint = config::inferCredentialHint(info.token);
  }
  return info;
}

}  // namespace

std::string serverNameOf(const commandLine& cl) {
  // A --server flag with a blank value returns "" and does not fall back to NIMBREL_SERVER.
  if (hasFlag(cl, "server")) return base::trim(getFlag(cl, "server"));
  if (hasFlag(cl, "stdio") || hasFlag(cl, "jsonrpc-url")) return "";
  return config::envValue("NIMBREL_SERVER");
}

base::Result<config::serverSearch> serverSearchOf(const commandLine& cl) {
  auto cwd = currentFolder();
  if (!cwd) return std::unexpected(cwd.error());
  return config::serverSearch{
      .explicitFile = config::firstNonEmpty(
          {base::trim(getFlag(cl, "servers-file")), config::envValue("NIMBREL_SERVERS_FILE")}),
      .currentDir = std::move(*cwd),
      .home = config::envValue("HOME"),
      .settingsPath = config::resolveSettingsPath(),
  };
}

base::Result<config::serverEntry> findNamedServer(const commandLine& cl, const std::string& name) {
  auto search = serverSearchOf(cl);
  if (!search) return std::unexpected(search.error());
  return config::findServerEntry(*search, name);
}

base::Status useNamedServer(const commandLine& cl, const std::string& name,
                            mcp::clientTarget& target) {
  if (name.empty()) return base::fail("--server needs a server name");
  for (const char* other : {"stdio", "jsonrpc-url"}) {
    // Only a name given by flag conflicts with the other two. One from the environment is a
    // default, which serverNameOf already drops when they are present.
    if (hasFlag(cl, "server") && hasFlag(cl, other)) {
      return base::fail("--server and --%s name two servers; give one", other);
    }
  }
  auto protocol = config::resolveProtocol(getFlag(cl, "protocol"));
  if (!protocol) return std::unexpected(protocol.error());
  if (*protocol == config::protocolChoice::plain) {
    return base::fail("server %q speaks MCP; --protocol plain is for the gateway", name);
  }
  auto entry = findNamedServer(cl, name);
  if (!entry) return std::unexpected(entry.error());
  target.protocol = config::protocolChoice::mcp;
  target.serverName = entry->name;

  if (entry->transport == config::serverTransport::stdio) {
    // The first argument is the command itself, as a program expects. This branch returns before
    // any header or token handling, which applies only to URLs.
    std::vector<std::string> argv = {entry->command};
    argv.insert(argv.end(), entry->args.begin(), entry->args.end());
    target.command = mcp::stdioCommand{.name = entry->name,
                                       .argv = std::move(argv),
                                       .env = config::namedChildEnvironment(entry->env),
                                       .cwd = entry->cwd};
    return {};
  }
  target.legacySSE = entry->transport == config::serverTransport::sse;
  target.url = entry->url;
  // displayURL is set only where expansion changed the URL; otherwise it is left as it was.
  if (entry->urlAsWritten != entry->url) target.displayURL = entry->urlAsWritten;
  // The entry's headers first, then the command line's, a name given twice keeping its last.
  std::vector<std::pair<std::string, std::string>> headers = std::move(entry->headers);
  for (auto& header : target.client.extraHeaders) {
    // The erase must come before the push, or it would remove the header just added. An entry's
    // "X-Team: a" and a command line "x-team: b" leave only "x-team: b".
    std::erase_if(
        headers, [&](const auto& h) { return base::equalsIgnoreCaseASCII(h.first, header.first); });
    headers.push_back(std::move(header));
  }
  target.client.extraHeaders = std::move(headers);
  // An Authorization header from either source settles the matter: the token stays empty, and
  // neither the token flags nor the stored sign-in is consulted.
  if (std::ranges::any_of(target.client.extraHeaders, namesAuthorization)) {
    target.token = config::bearerTokenInfo{.source = "headers"};
    return {};
  }
  auto token = tokenFromFlags(cl);
  if (!token) return std::unexpected(token.error());
  target.token = std::move(*token);
  if (!target.token.token.empty()) return {};
  // The stored sign-in comes last and receives the whole target, so the URL and headers must be
  // filled in by now.
  return mcp::useStoredSignIn(target);
}

}  // namespace nimbrel::cli
