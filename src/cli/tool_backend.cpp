/*
 * Turns the tool commands' flags and environment variables into one filled-in endpoint, then runs
 * MCP client calls against it with progress shown on stderr. Resolution reads the options that go
 * with any target first and picks the target afterwards: a kept session, a named server, a stdio
 * command or a URL, the first that applies. The functions that talk to the server share one
 * wrapper, which builds the client hooks, runs the work and hides expanded URLs in errors. An
 * endpoint has to be resolved before it is passed to them, and they take it by mutable reference.
 */
#include "cli/tool_backend.h"

#include <algorithm>
#include <functional>

#include "base/duration.h"
#include "base/format.h"
#include "base/shell_words.h"
#include "base/text.h"
#include "cli/mcp_step_up.h"
#include "cli/named_server.h"
#include "cli/tool_command.h"
#include "config/child_environment.h"
#include "config/endpoints.h"
#include "mcp/kept_paths.h"

namespace nimbrel::cli {
namespace {

using config::protocolChoice;

// One line on the terminal that each notice overwrites; cleared before anything else is printed.
class noticeDisplay {
 public:
  explicit noticeDisplay(base::Output& err) : err_(err) {}
  // Not copyable, because the function from callback() keeps a pointer to this object and sets its
  // shown_.
  noticeDisplay(const noticeDisplay&) = delete;
  noticeDisplay& operator=(const noticeDisplay&) = delete;
  ~noticeDisplay() {
    // Runs only when a notice was written, so redirected stderr gets no control bytes and a
    // terminal is left with an empty line for whatever the caller prints next.
    if (shown_) err_.write("\r\x1b[K");
  }
  std::function<void(std::string_view)> callback() {
    // An empty function, not one that does nothing: off a terminal the client receives no notice
    // hook at all.
    if (!err_.isTerminal()) return {};
    return [this](std::string_view line) {
      shown_ = true;
      // Carriage return, then erase to the end of the line, so a short notice leaves no tail of a
      // longer one. There is no newline, which keeps the cursor on the line the next notice
      // overwrites.
      err_.write("\r\x1b[K" + std::string(line));
    };
  }

 private:
  base::Output& err_;
  bool shown_ = false;
};

// A URL whose variables were expanded may carry a key: messages show it as written.
template <class T>
base::Result<T> withURLAsWritten(const toolEndpoint& endpoint, base::Result<T> result) {
  // An empty displayURL means there is no separate written form, so the error passes through
  // unchanged.
  if (result || endpoint.displayURL.empty()) return result;
  std::string text = result.error().message();
  // The search resumes after the inserted text, not at it. Otherwise a displayURL that itself
  // contains the URL would be found and replaced again without end.
  for (auto at = text.find(endpoint.url); at != std::string::npos;
       at = text.find(endpoint.url, at + endpoint.displayURL.size())) {
    text.replace(at, endpoint.url.size(), endpoint.displayURL);
  }
  // The text is an argument and not the format, since a URL or server message may contain percent
  // signs.
  return base::fail("%s", text);
}

// Runs `work` once with hooks bound to this call's locals. The hooks refer to `display`, `io` and
// `endpoint`, so `work` must not keep them after it returns. The display is destroyed after the
// result is built, so the notice is gone before the caller can print an error.
template <class T>
base::Result<T> withTerminal(toolEndpoint& endpoint, const base::Streams& io,
                             mcp::serverIdentity* server,
                             const std::function<base::Result<T>(const mcp::clientHooks&)>& work) {
  noticeDisplay display(io.err);
  mcp::clientHooks hooks{.onNotice = display.callback(),
                         .onSwitch =
                             [&] {
                               if (!io.err.isTerminal()) return;
                               io.err.write(base::format(
                                   "%s is a standard MCP server; switching to MCP (--protocol "
                                   "mcp skips the first request)\n",
                                   endpoint.url));
                             },
                         .onServer = {}};
  // Without a receiver onServer stays empty. With one, the identity is copied into the caller's
  // object, which must outlive the work; if the hook is never called, the object keeps what it
  // held.
  if (server != nullptr) {
    hooks.onServer = [server](const mcp::serverIdentity& identity) { *server = identity; };
  }
  return withURLAsWritten(endpoint, work(hooks));
}

base::Status readLogLevel(const commandLine& cl, toolEndpoint& endpoint) {
  if (!hasFlag(cl, "log-level")) return {};
  std::string level = base::trim(getFlag(cl, "log-level"));
  // The match is exact after trimming: " info " passes and "INFO" does not. A flag given with a
  // blank value also comes this far and is refused, unlike an absent flag.
  if (std::ranges::find(mcp::kLogLevels, level) == std::end(mcp::kLogLevels)) {
    return base::fail(
        "invalid --log-level %q: use debug, info, notice, warning, error, critical, alert or "
        "emergency",
        level);
  }
  endpoint.logLevel = std::move(level);
  return {};
}

// One MCP revision, for a server that misbehaves when asked for the newest.
base::Status readProtocolVersion(const commandLine& cl, toolEndpoint& endpoint) {
  if (!hasFlag(cl, "protocol-version")) return {};
  std::string version = base::trim(getFlag(cl, "protocol-version"));
  // Checked here so that an unknown revision fails while the command line is read, before any
  // connection is made.
  if (!mcp::isKnownProtocolVersion(version)) {
    return base::fail(
        "invalid --protocol-version %q: use 2026-07-28, 2025-11-25, 2025-06-18, 2025-03-26 or "
        "2024-11-05",
        version);
  }
  endpoint.protocolVersion = std::move(version);
  return {};
}

// How the server's questions are answered, from the flag or NIMBREL_ELICITATION.
base::Status readElicitation(const commandLine& cl, toolEndpoint& endpoint) {
  // The flag wins whenever it is given, even blank; the variable is then not read.
  std::string text = hasFlag(cl, "elicitation") ? getFlag(cl, "elicitation")
                                                : config::envValue("NIMBREL_ELICITATION");
  text = base::trim(text);
  // A blank variable counts as unset and leaves the default policy. A blank flag goes on to the
  // parser.
  if (text.empty() && !hasFlag(cl, "elicitation")) return {};
  auto policy = mcp::parseElicitationPolicy(text);
  if (!policy) {
    return base::fail("invalid %s %q: use decline or defaults",
                      hasFlag(cl, "elicitation") ? "--elicitation" : "NIMBREL_ELICITATION", text);
  }
  endpoint.elicitation = *policy;
  return {};
}

// "Name: value". The value never appears in a message: it may be a credential.
base::Result<std::pair<std::string, std::string>> parseHeaderFlag(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return base::fail("invalid --header: expected \"Name: value\"");
  }
  std::string name = base::trim(text.substr(0, colon));
  if (!http::isValidHeaderName(name)) {
    // Not quoted: a mistyped line may hold the credential before its colon.
    return base::fail("invalid --header: the text before the colon is not a header name");
  }
  std::string value = base::trim(text.substr(colon + 1));
  if (!http::isValidHeaderValue(value)) {
    // The name has passed its check by now and can be quoted, which tells the user which of
    // several headers is wrong.
    return base::fail(
        "invalid --header %q: the value holds a line break or another control character", name);
  }
  return std::pair{std::move(name), std::move(value)};
}

base::Status readHeaders(const commandLine& cl, toolEndpoint& endpoint) {
  auto it = cl.flags.find("header");
  if (it == cl.flags.end()) {
    // A --header without a value is recorded among the boolean flags; without this test it would
    // be ignored silently.
    if (cl.boolFlags.contains("header")) return base::fail("--header needs \"Name: value\"");
    return {};
  }
  for (const std::string& text : it->second) {
    auto header = parseHeaderFlag(text);
    if (!header) return std::unexpected(header.error());
    // The last header of a name wins, whatever its case: "X-A: 1" followed by "x-a: 2" leaves only
    // "x-a: 2", at the end of the list.
    std::erase_if(endpoint.client.extraHeaders, [&](const auto& h) {
      return base::equalsIgnoreCaseASCII(h.first, header->first);
    });
    endpoint.client.extraHeaders.push_back(std::move(*header));
  }
  return {};
}

base::Status readServerStderr(const commandLine& cl, toolEndpoint& endpoint,
                              const base::Streams& io) {
  std::string mode = base::trim(getFlag(cl, "server-stderr"));
  if (mode.empty() || mode == "hide") return {};
  if (mode == "show") {
    // Stores the address of the caller's stream, so that stream must live as long as the endpoint
    // is used.
    endpoint.serverStderr = &io.err;
    return {};
  }
  return base::fail("invalid --server-stderr %q: use show or hide", mode);
}

// --session, else NIMBREL_SESSION unless a flag names the server; "" for none.
base::Result<std::string> keptSessionOf(const commandLine& cl) {
  const bool serverFlag =
      hasFlag(cl, "stdio") || hasFlag(cl, "jsonrpc-url") || hasFlag(cl, "server");
  if (hasFlag(cl, "session")) {
    std::string name = base::trim(getFlag(cl, "session"));
    if (name.empty()) return base::fail("--session needs the name of an open session");
    if (serverFlag) {
      return base::fail(
          "--session names a kept session, whose server was given to `session open`; leave out "
          "--stdio, --jsonrpc-url and --server");
    }
    if (auto ok = mcp::checkSessionName(name); !ok) return std::unexpected(ok.error());
    return name;
  }
  // With NIMBREL_SESSION=work and --stdio given, the result is "": a server named on the command
  // line overrides the variable without an error.
  if (serverFlag) return std::string();
  std::string name = base::trim(config::envValue("NIMBREL_SESSION"));
  if (!name.empty()) {
    if (auto ok = mcp::checkSessionName(name); !ok) {
      return base::fail("NIMBREL_SESSION: %w", ok.error());
    }
  }
  return name;
}

// Takes over an endpoint that already holds the timeout, headers and other options, and adds the
// command. No token is looked up on this path.
base::Result<toolEndpoint> resolveStdioEndpoint(const commandLine& cl, toolEndpoint endpoint) {
  if (hasFlag(cl, "jsonrpc-url")) {
    return base::fail("--stdio and --jsonrpc-url name two servers; give one");
  }
  auto argv = base::splitShellWords(getFlag(cl, "stdio"));
  if (!argv) return std::unexpected(argv.error());
  auto protocol = config::resolveProtocol(getFlag(cl, "protocol"));
  if (!protocol) return std::unexpected(protocol.error());
  if (*protocol == protocolChoice::plain) {
    return base::fail("--stdio speaks MCP; --protocol plain is for the gateway");
  }
  // Any choice other than plain ends as MCP, so automatic detection never runs for a command.
  endpoint.protocol = protocolChoice::mcp;
  // Copied before argv is moved into the command below, since the first word serves as both the
  // name and the program.
  std::string name = argv->front();
  // withoutEnv names the variables to take out of the inherited environment, so the started
  // program does not see this program's tokens.
  endpoint.command = mcp::stdioCommand{
      .name = std::move(name),
      .argv = std::move(*argv),
      .env = std::nullopt,
      .withoutEnv = {std::begin(config::kTokenVariables), std::end(config::kTokenVariables)},
      .cwd = ""};
  return endpoint;
}

}  // namespace

base::Result<std::chrono::milliseconds> resolveRequestTimeout(const commandLine& cl) {
  std::string text = base::trim(getFlag(cl, "timeout"));
  if (text.empty()) return std::chrono::seconds(30);
  auto span = base::parseTimeout(text);
  if (!span) return std::unexpected(span.error());
  // A limit of zero would fail every request before it is sent.
  if (span->count() <= 0) return base::fail("invalid timeout %q: must be greater than zero", text);
  // Rounds up so that a positive limit cannot become zero after the check above: 0.4 ms becomes 1
  // ms, where truncation would give 0.
  return std::chrono::ceil<std::chrono::milliseconds>(*span);
}

std::string targetLabel(const toolEndpoint& endpoint) {
  if (endpoint.command) return base::format("stdio server %q", endpoint.command->name);
  return endpoint.displayURL.empty() ? endpoint.url : endpoint.displayURL;
}

// The first failing step ends the resolution, so the order of the reads also decides which error a
// user with several mistakes sees.
base::Result<toolEndpoint> resolveToolEndpoint(const commandLine& cl, const base::Streams& io,
                                               std::string_view mcpOnlyGroup) {
  toolEndpoint endpoint;
  // In the order the gateway's flags were always checked: protocol, then timeout.
  auto protocol = config::resolveProtocol(getFlag(cl, "protocol"));
  if (!protocol) return std::unexpected(protocol.error());
  if (!mcpOnlyGroup.empty()) {
    if (*protocol == protocolChoice::plain) {
      return base::fail("%s commands speak MCP; --protocol plain is for the gateway", mcpOnlyGroup);
    }
    *protocol = protocolChoice::mcp;
  }
  auto timeout = resolveRequestTimeout(cl);
  if (!timeout) return std::unexpected(timeout.error());
  endpoint.client.timeout = *timeout;
  endpoint.stepUp = stepUpFor(cl, io);
  if (auto headers = readHeaders(cl, endpoint); !headers) {
    return std::unexpected(headers.error());
  }
  if (auto shown = readServerStderr(cl, endpoint, io); !shown) {
    return std::unexpected(shown.error());
  }
  if (auto level = readLogLevel(cl, endpoint); !level) return std::unexpected(level.error());
  if (auto pinned = readProtocolVersion(cl, endpoint); !pinned) {
    return std::unexpected(pinned.error());
  }
  if (auto questions = readElicitation(cl, endpoint); !questions) {
    return std::unexpected(questions.error());
  }
  // Comes before the other targets, so a session from the flag or the variable means no URL or
  // token is resolved.
  if (auto kept = keptSessionOf(cl); !kept) {
    return std::unexpected(kept.error());
  } else if (!kept->empty()) {
    // The keeper holds the server, its transport and its credentials.
    endpoint.keptSession = std::move(*kept);
    endpoint.protocol = protocolChoice::mcp;
    return endpoint;
  }
  // A blank --server still enters this branch, so it cannot fall through to the URL and reach a
  // different server.
  if (std::string name = serverNameOf(cl); !name.empty() || hasFlag(cl, "server")) {
    if (auto named = useNamedServer(cl, name, endpoint); !named) {
      return std::unexpected(named.error());
    }
    return endpoint;
  }
  if (hasFlag(cl, "stdio")) return resolveStdioEndpoint(cl, std::move(endpoint));

  endpoint.url = config::resolveJSONRPCURL(getFlag(cl, "jsonrpc-url"));
  endpoint.protocol = *protocol;
  // Plain mode requires a token, so a search that finds none is an error here.
  if (endpoint.protocol == protocolChoice::plain) {
    auto token = config::resolveBearerTokenForURL(bearerTokenFlagsOf(cl), endpoint.url);
    if (!token) return std::unexpected(token.error());
    endpoint.token = std::move(*token);
    return endpoint;
  }
  // In this search, finding no token is not an error; a failure of the search itself still is.
  auto token = config::resolveOptionalBearerTokenForURL(bearerTokenFlagsOf(cl), endpoint.url);
  if (!token) return std::unexpected(token.error());
  endpoint.token = std::move(*token);
  // A token the user supplied takes precedence over a stored sign-in, and the protocol stays as
  // chosen.
  if (!endpoint.token.token.empty()) return endpoint;
  auto stored = mcp::useStoredSignIn(endpoint);
  if (endpoint.protocol == protocolChoice::mcp) {
    // MCP stops here with or without a stored sign-in, so the settings file's token is never sent
    // to a server addressed as MCP.
    if (!stored) return std::unexpected(stored.error());
    return endpoint;
  }
  // Automatic: a server the user signed in to with MCP is one. Otherwise, and when the
  // credentials file cannot be read, the gateway's search goes on to the settings file as it
  // always did.
  if (stored && endpoint.stored) {
    endpoint.protocol = protocolChoice::mcp;
    return endpoint;
  }
  // The full search repeats the earlier sources and adds the settings file. The protocol stays
  // automatic.
  auto pat = config::resolveBearerTokenForURL(bearerTokenFlagsOf(cl), endpoint.url);
  if (!pat) return std::unexpected(pat.error());
  endpoint.token = std::move(*pat);
  return endpoint;
}

base::Result<std::vector<mcp::toolDefinition>> listTools(toolEndpoint& endpoint,
                                                         const base::Streams& io,
                                                         mcp::serverIdentity* server) {
  using tools = std::vector<mcp::toolDefinition>;
  return withTerminal<tools>(endpoint, io, server, [&](const mcp::clientHooks& hooks) {
    return mcp::listTools(endpoint, hooks);
  });
}

// `work` reports only a status; fromMCP builds on this by storing its value from inside the
// session.
base::Status withMCP(toolEndpoint& endpoint, const base::Streams& io,
                     const std::function<base::Status(mcp::mcpSession&)>& work,
                     mcp::serverIdentity* server) {
  return withTerminal<void>(endpoint, io, server, [&](const mcp::clientHooks& hooks) {
    return mcp::withMCPSession(endpoint, hooks, work);
  });
}

// Passes no identity receiver, so what the server says about itself is not collected for a single
// call.
base::Result<mcp::toolResult> callTool(toolEndpoint& endpoint, std::string_view toolName,
                                       const base::JSONValue& arguments, const base::Streams& io) {
  return withTerminal<mcp::toolResult>(endpoint, io, nullptr, [&](const mcp::clientHooks& hooks) {
    return mcp::callTool(endpoint, toolName, arguments, hooks);
  });
}

}  // namespace nimbrel::cli
