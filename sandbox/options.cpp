/*
 * Turns the command line into an Options value, or into an error for the first thing found wrong.
 * parseOptions() walks the words once: it splits off a value written after an equals sign, settles
 * the switches, rejects unknown flags and then fetches a value for the rest. Small helpers check
 * single values and return errors that it passes on. Rules between flags run after the loop,
 * because flags may come in any order and can be judged together only when all are read. The help
 * texts are plain strings, so a change to the parsing has to be repeated there by hand.
 */
#include "options.h"

#include <charconv>

#include "base/format.h"
#include "base/text.h"

namespace nimbrel::sandbox {

// The nesting of the brackets follows the checks at the end of parseOptions(): --retry-ms sits
// inside --cut-stream-after because it is refused without it. Adjacent literals join into one
// string, so each line needs its own newline.
const char* const usageText =
    "usage: nimbrel-sandbox [--listen 127.0.0.1:0] [--token T]... [--tools catalog.json]\n"
    "                       [--tls-cert FILE --tls-key FILE] [--auto-approve] [--delay-ms N]\n"
    "                       [--mcp [--sse] [--page-size N] [--repeat-cursor] [--no-accept-check]\n"
    "                        [--protocol-version V] [--missing-session-message TEXT]\n"
    "                        [--oauth [--token-lifetime SECONDS] [--issue-client-secrets]\n"
    "                         [--step-up-scope SCOPE] [--static-client ID:SECRET]...\n"
    "                         [--no-registration] [--auth-methods LIST]\n"
    "                         [--iss-parameter right|wrong|missing]\n"
    "                         [--discovery 2025-03-26-root|2025-03-26-defaults]\n"
    "                         [--client-metadata-documents]]\n"
    "                        [--cut-stream-after N [--retry-ms MS] [--cut-resumed]] [--no-get]]\n"
    "                       [--log-file FILE]\n"
    "       nimbrel-sandbox --stdio [--tools catalog.json] [--page-size N [--repeat-cursor]]\n"
    "                       [--log-file FILE]\n";

// The values named here for --auth-methods, --iss-parameter and --discovery are the exact strings
// the parsing compares with, so renaming one means changing both places.
const char* const optionsText =
    "\n"
    "  --step-up-scope SCOPE\n"
    "                        tools/call with a token not granted SCOPE gets 403 with\n"
    "                        error=\"insufficient_scope\" and scope=\"SCOPE\"; other methods pass\n"
    "  --static-client ID:SECRET\n"
    "                        a pre-registered client (empty SECRET: a public one) that may use\n"
    "                        any loopback redirect URI (RFC 8252 section 7.3); repeatable\n"
    "  --no-registration     no registration endpoint in the metadata; registering gets 404\n"
    "  --auth-methods LIST   the token endpoint takes only these client authentication methods\n"
    "                        (comma-separated: none, client_secret_post, client_secret_basic),\n"
    "                        and registration replies leave token_endpoint_auth_method out\n"
    "  --iss-parameter HOW   the metadata claims RFC 9207 support, and redirects to the client\n"
    "                        carry the issuer (right), the issuer plus \"-evil\" (wrong) or no\n"
    "                        iss (missing)\n"
    "  --discovery MODE      2025-03-26-root: no protected-resource metadata, and the issuer is\n"
    "                        the origin, with its metadata and endpoints there;\n"
    "                        2025-03-26-defaults: the same endpoints, but no metadata at all\n"
    "  --client-metadata-documents\n"
    "                        an http(s) URL client_id is fetched as its client metadata document\n"
    "\n"
    "  --cut-stream-after N  a tools/call event stream (of a catalogue or shape tool) sends a\n"
    "                        priming event and N-1 notifications, each with an id, and ends;\n"
    "                        GET with Last-Event-ID replays the rest: one more notification\n"
    "                        and the answer\n"
    "  --retry-ms MS         the cut stream's priming event carries retry: MS\n"
    "  --cut-resumed         a resumed stream replays only what was sent and ends again\n"
    "  --no-get              GET is answered 405 (no resumption, no standalone stream)\n"
    "  --log-file FILE       append the MCP log (GET/resume timings, cancellations, the slow\n"
    "                        tool's end) to FILE, one JSON object a line; over HTTP it is also\n"
    "                        served at /_sandbox/mcp-log\n"
    "\n"
    "  Tools for these: ask (HTTP) sends elicitation/create and answers what came back\n"
    "  (arguments need_name, stream \"post\" or \"get\"); slow (HTTP and stdio) waits \"ms\"\n"
    "  milliseconds unless cancelled, its session deleted or its client gone.\n";

namespace {

// Reads a whole number from 0 to max, both included. The flag is passed in only to be named in the
// error.
base::Result<int> parseInt(const std::string& flag, const std::string& text, int max) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 with the end short
  // of the text; comparing the end refuses it. Empty text and numbers too large for an int come
  // back as an error code. A leading space or plus sign is not accepted either.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return base::fail("invalid value %q for %s", text, flag);
  }
  return value;
}

base::Status addStaticClient(const std::string& text, std::vector<StaticClient>& clients) {
  auto colon = text.find(':');
  // A colon in first place would leave the id empty. An empty secret is let through, as it marks a
  // public client.
  if (colon == std::string::npos || colon == 0) {
    return base::fail("invalid value %q for --static-client: use ID:SECRET", text);
  }
  // Splits at the first colon, so the secret may hold more of them: "app:s:1" gives the id "app"
  // and the secret "s:1", while "app:" gives an empty secret.
  clients.push_back({.id = text.substr(0, colon), .secret = text.substr(colon + 1)});
  return {};
}

base::Result<std::vector<std::string>> parseAuthMethods(const std::string& text) {
  std::vector<std::string> methods = base::split(text, ',');
  for (const std::string& method : methods) {
    // Names must match exactly, including case. The error quotes the whole list, not just the name
    // that failed.
    if (method != "none" && method != "client_secret_post" && method != "client_secret_basic") {
      return base::fail("invalid value %q for --auth-methods", text);
    }
  }
  return methods;
}

}  // namespace

base::Status parseListenAddress(const std::string& text, std::string& host, int& port) {
  std::size_t colon;
  // The brackets keep the colons of an IPv6 address apart from the one before the port. For
  // "[::1]:8080" the closing bracket is at index 4, the host is the 3 characters from index 1, and
  // the port's colon is at index 5.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before the index, so text that ends at the bracket is refused without
    // reading past it.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return base::fail("invalid listen address %q", text);
    }
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) return base::fail("invalid listen address %q", text);
    host = text.substr(0, colon);
  }
  if (host.empty()) return base::fail("invalid listen address %q", text);
  // An empty port, as in "localhost:", fails here too. The helper's own error is dropped for one
  // that quotes the full address. By now host has been written, while port changes only on
  // success.
  auto parsed = parseInt("--listen", text.substr(colon + 1), 65535);
  if (!parsed) return base::fail("invalid listen address %q", text);
  port = *parsed;
  return {};
}

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool hasValue = false;
    // Only the first equals sign splits, so a value may contain others: "--tools=a=b.json" gives
    // the value "a=b.json". Words without the leading dashes are left whole.
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      // Kept apart from the value because the value may be empty: "--token=" has one, so the next
      // word is not taken in its place.
      hasValue = true;
    }
    if (flag == "--help" || flag == "-h") {
      // Parsing goes on after this, so a bad argument elsewhere still makes the whole call fail,
      // even with --help.
      options.help = true;
      continue;
    }
    if (flag == "--auto-approve") {
      options.autoApprove = true;
      continue;
    }
    if (flag == "--stdio") {
      if (hasValue) return base::fail("%s takes no value", flag);
      options.stdio = true;
      continue;
    }
    if (flag == "--mcp" || flag == "--sse" || flag == "--repeat-cursor" ||
        flag == "--no-accept-check" || flag == "--oauth" || flag == "--issue-client-secrets" ||
        flag == "--cut-resumed" || flag == "--no-get" || flag == "--no-registration" ||
        flag == "--client-metadata-documents") {
      // Refuses forms such as "--sse=false", which would otherwise turn the switch on.
      if (hasValue) return base::fail("%s takes no value", flag);
      if (flag == "--mcp") options.mcp.enabled = true;
      if (flag == "--sse") options.mcp.sse = true;
      if (flag == "--repeat-cursor") options.mcp.repeatCursor = true;
      // This switch and --no-registration clear fields that start out true; the others set fields
      // that start out false. A new switch needs both a place in the condition above and an
      // assignment here.
      if (flag == "--no-accept-check") options.mcp.checkAccept = false;
      if (flag == "--oauth") options.mcp.oauth = true;
      if (flag == "--issue-client-secrets") options.mcp.issueClientSecrets = true;
      if (flag == "--cut-resumed") options.mcp.cutResumed = true;
      if (flag == "--no-get") options.mcp.refuseGet = true;
      if (flag == "--no-registration") options.mcp.registration = false;
      if (flag == "--client-metadata-documents") options.mcp.clientMetadataDocuments = true;
      continue;
    }
    // Runs before a value is fetched, so an unknown flag at the end is reported as unknown and not
    // as lacking a value. The last branch of the chain below relies on this list: a flag added
    // here without a branch of its own would be read as --delay-ms.
    if (flag != "--listen" && flag != "--token" && flag != "--tools" && flag != "--tls-cert" &&
        flag != "--tls-key" && flag != "--delay-ms" && flag != "--page-size" &&
        flag != "--protocol-version" && flag != "--missing-session-message" &&
        flag != "--token-lifetime" && flag != "--cut-stream-after" && flag != "--retry-ms" &&
        flag != "--log-file" && flag != "--step-up-scope" && flag != "--static-client" &&
        flag != "--auth-methods" && flag != "--iss-parameter" && flag != "--discovery") {
      return base::fail("unknown argument %q", args[i]);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::fail("%s needs a value", flag);
      // Moves the loop index too, so the value is not read again as a flag. The word is taken as
      // it stands, even if it begins with dashes.
      value = args[++i];
    }
    if (flag == "--listen") {
      if (auto st = parseListenAddress(value, options.host, options.port); !st) {
        return std::unexpected(st.error());
      }
    } else if (flag == "--token") {
      if (value.empty()) return base::fail("--token needs a non-empty value");
      // Tokens and static clients add up when repeated; for the other flags with a value the last
      // one wins.
      options.tokens.push_back(value);
    } else if (flag == "--tools") {
      options.toolsFile = value;
    } else if (flag == "--tls-cert") {
      options.tlsCert = value;
    } else if (flag == "--tls-key") {
      options.tlsKey = value;
    } else if (flag == "--protocol-version") {
      options.mcp.protocolVersion = value;
    } else if (flag == "--missing-session-message") {
      options.mcp.missingSessionMessage = value;
    } else if (flag == "--token-lifetime") {
      // At most one day, in seconds; 0 is accepted.
      auto seconds = parseInt(flag, value, 86400);
      if (!seconds) return std::unexpected(seconds.error());
      options.mcp.tokenLifetimeSeconds = *seconds;
    } else if (flag == "--step-up-scope") {
      // It is quoted in a WWW-Authenticate header and stands for one scope.
      if (value.empty() || value.find_first_of(" \"\\") != std::string::npos) {
        return base::fail("invalid value %q for %s", value, flag);
      }
      options.mcp.stepUpScope = value;
    } else if (flag == "--static-client") {
      if (auto st = addStaticClient(value, options.mcp.staticClients); !st) {
        return std::unexpected(st.error());
      }
    } else if (flag == "--auth-methods") {
      auto methods = parseAuthMethods(value);
      if (!methods) return std::unexpected(methods.error());
      options.mcp.authMethods = *std::move(methods);
    } else if (flag == "--iss-parameter") {
      if (value == "right") {
        options.mcp.issParameter = IssParameter::Right;
      } else if (value == "wrong") {
        options.mcp.issParameter = IssParameter::Wrong;
      } else if (value == "missing") {
        options.mcp.issParameter = IssParameter::Missing;
      } else {
        return base::fail("invalid value %q for %s: use right, wrong or missing", value, flag);
      }
    } else if (flag == "--discovery") {
      if (value == "2025-03-26-root") {
        options.mcp.discovery = Discovery::Root20250326;
      } else if (value == "2025-03-26-defaults") {
        options.mcp.discovery = Discovery::Defaults20250326;
      } else {
        return base::fail("invalid value %q for %s: use 2025-03-26-root or 2025-03-26-defaults",
                          value, flag);
      }
    } else if (flag == "--log-file") {
      if (value.empty()) return base::fail("--log-file needs a non-empty value");
      options.logFile = value;
    } else if (flag == "--cut-stream-after") {
      auto events = parseInt(flag, value, 1000);
      if (!events) return std::unexpected(events.error());
      // Zero is the field's own mark for no cut, so it cannot be asked for; the checks after the
      // loop rely on that to tell whether the flag was given.
      if (*events == 0) return base::fail("invalid value %q for %s", value, flag);
      options.mcp.cutStreamAfter = *events;
    } else if (flag == "--retry-ms") {
      // At most one hour. Zero is a real value here, which is why the field uses -1 for none.
      auto ms = parseInt(flag, value, 3600 * 1000);
      if (!ms) return std::unexpected(ms.error());
      options.mcp.retryMs = *ms;
    } else if (flag == "--page-size") {
      auto size = parseInt(flag, value, 1000000);
      if (!size) return std::unexpected(size.error());
      options.mcp.pageSize = *size;
    } else {
      // Only --delay-ms is left by now, with the same limit of one hour.
      auto ms = parseInt(flag, value, 3600 * 1000);
      if (!ms) return std::unexpected(ms.error());
      options.delayMs = *ms;
    }
  }
  // The two differ in emptiness only when exactly one was given; both or neither passes.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return base::fail("--tls-cert and --tls-key go together");
  }
  const MCPOptions& mcp = options.mcp;
  // These checks look at the resulting fields, not at which flags were typed, so a flag that
  // leaves its field at the default is not noticed.
  if (!mcp.enabled && (mcp.sse || !mcp.checkAccept || !mcp.protocolVersion.empty() ||
                       !mcp.missingSessionMessage.empty())) {
    return base::fail(
        "--sse, --no-accept-check, --protocol-version and --missing-session-message need --mcp");
  }
  // Paging serves stdio as well, so either mode will do.
  if (!mcp.enabled && !options.stdio && (mcp.pageSize > 0 || mcp.repeatCursor)) {
    return base::fail("--page-size and --repeat-cursor need --mcp or --stdio");
  }
  // Comes before the checks on the flags that need --oauth, so those need not test for --mcp
  // themselves.
  if (mcp.oauth && !mcp.enabled) return base::fail("--oauth needs --mcp");
  // The 3600 has to match the field's default in MCPOptions; if only one changed, a plain command
  // line would fail here. Spelling out "--token-lifetime 3600" without --oauth passes.
  if ((mcp.tokenLifetimeSeconds != 3600 || mcp.issueClientSecrets) && !mcp.oauth) {
    return base::fail("--token-lifetime and --issue-client-secrets need --oauth");
  }
  // Each field is compared with its default, so a new option that depends on --oauth needs both a
  // term here and its name in the message.
  if (!mcp.oauth &&
      (!mcp.stepUpScope.empty() || !mcp.staticClients.empty() || !mcp.registration ||
       !mcp.authMethods.empty() || mcp.issParameter != IssParameter::Unsupported ||
       mcp.discovery != Discovery::ProtectedResource || mcp.clientMetadataDocuments)) {
    return base::fail(
        "--step-up-scope, --static-client, --no-registration, --auth-methods, --iss-parameter, "
        "--discovery and --client-metadata-documents need --oauth");
  }
  // A page size of 0 puts everything on one page, which leaves no next cursor to repeat.
  if (mcp.repeatCursor && mcp.pageSize == 0) return base::fail("--repeat-cursor needs --page-size");
  if (mcp.refuseGet && !mcp.enabled) return base::fail("--no-get needs --mcp");
  // Testing sse is enough, since an earlier check has already refused --sse without --mcp.
  if (mcp.cutStreamAfter > 0 && !mcp.sse) return base::fail("--cut-stream-after needs --mcp --sse");
  // Uses >= 0 so that "--retry-ms 0" counts as given.
  if ((mcp.retryMs >= 0 || mcp.cutResumed) && mcp.cutStreamAfter == 0) {
    return base::fail("--retry-ms and --cut-resumed need --cut-stream-after");
  }
  return options;
}

}  // namespace nimbrel::sandbox
