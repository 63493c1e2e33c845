// nimbrel-sandbox: a local stand-in for the gateway and the OAuth portal, for the demo,
// end-to-end tests and benchmarks. Prints one JSON ready line, then serves until SIGINT or
// SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/json_writer.h"
#include "options.h"
#include "routes.h"
#include "stdio_server.h"

namespace nimbrel::sandbox {
namespace {

std::string urlHost(const std::string& host) {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "nimbrel-sandbox: %s\n", message.c_str());
  return 1;
}

int run(const std::vector<std::string>& args) {
  auto options = parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "nimbrel-sandbox: %s\n%s", options.error().message().c_str(), usageText);
    return 2;
  }
  if (options->help) {
    std::fputs((std::string(usageText) + optionsText).c_str(), stdout);
    return 0;
  }
  Catalogue catalogue = Catalogue::builtin();
  if (!options->toolsFile.empty()) {
    auto loaded = Catalogue::fromFile(options->toolsFile);
    if (!loaded) return fail(loaded.error().message());
    catalogue = *std::move(loaded);
  }
  MCPLog log;
  if (!options->logFile.empty()) {
    if (auto st = log.appendTo(options->logFile); !st) return fail(st.error().message());
  }
  if (options->stdio) {
    return runStdioServer(catalogue,
                          {.pageSize = static_cast<std::size_t>(options->mcp.pageSize),
                           .repeatCursor = options->mcp.repeatCursor},
                          log);
  }

  // Signals are taken by one thread with sigwait, so stopping never runs in a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bool tls = !options->tlsCert.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    server =
        std::make_unique<httplib::SSLServer>(options->tlsCert.c_str(), options->tlsKey.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) return fail("cannot load the TLS certificate or key");

  State state(options->tokens);
  StopSignal stop;
  MCPSessions sessions;
  EventStore events;
  Context context{state,
                  catalogue,
                  stop,
                  options->delayMs,
                  options->autoApprove,
                  &options->mcp,
                  &sessions,
                  !options->tokens.empty()};
  context.log = &log;
  context.events = &events;
  installGateway(*server, context);
  installPortal(*server, context);
  installInspection(*server, context);
  AuthorizationServer authorization({
      .accessTokenLife = std::chrono::seconds(options->mcp.tokenLifetimeSeconds),
      .autoApprove = options->autoApprove,
      .issueSecrets = options->mcp.issueClientSecrets,
      .stepUpScope = options->mcp.stepUpScope,
      .staticClients = options->mcp.staticClients,
      .registration = options->mcp.registration,
      .authMethods = options->mcp.authMethods,
      .iss = options->mcp.issParameter,
      .discovery = options->mcp.discovery,
      .clientMetadataDocuments = options->mcp.clientMetadataDocuments,
  });
  if (options->mcp.oauth) {
    context.authorization = &authorization;
    authorization.install(*server);
    authorization.installResourceMetadata(*server, mcpPath);
    // Tests check what a client sent the authorization server (verifier, secret, grants).
    server->set_post_routing_handler(
        [&state, &authorization](const httplib::Request& req, httplib::Response&) {
          if (authorization.ownsPath(req.path)) state.recordRequest(describeRequest(req));
        });
  }
  if (options->mcp.enabled) installMCP(*server, context);

  int port = options->port;
  if (port == 0) {
    port = server->bind_to_any_port(options->host);
    if (port < 0) return fail("cannot listen on " + options->host + ":0");
  } else if (!server->bind_to_port(options->host, port)) {
    return fail("cannot listen on " + options->host + ":" + std::to_string(port));
  }

  std::atomic<bool> served{false};
  std::thread stopper([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    stop.request();
    sessions.shutdown();
    // A signal that lands before the accept loop runs must still stop it.
    while (!served) {
      if (server->is_running()) {
        server->stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::string origin = std::string(tls ? "https://" : "http://") + urlHost(options->host) + ":" +
                       std::to_string(port);
  base::JSONRecord ready;
  ready.add("gateway_url", origin + gatewayPath).add("oauth_base_url", origin + oauthPath);
  if (options->mcp.enabled) ready.add("mcp_url", origin + mcpPath);
  if (options->mcp.oauth) ready.add("issuer", authorization.issuerFor(origin));
  ready.add("pid", static_cast<long>(getpid()));
  std::string line = base::writeCompactJSON(ready) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  bool ok = server->listen_after_bind();
  served = true;
  stop.request();
  pthread_kill(stopper.native_handle(), SIGTERM);  // wakes sigwait when nothing signalled
  stopper.join();
  return ok ? 0 : fail("server stopped with an error");
}

}  // namespace
}  // namespace nimbrel::sandbox

int main(int argc, char** argv) {
  return nimbrel::sandbox::run(std::vector<std::string>(argv + 1, argv + argc));
}
