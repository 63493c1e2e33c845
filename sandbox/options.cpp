#include "options.h"

#include <charconv>

#include "base/format.h"

namespace nimbrel::sandbox {

const char* const usageText =
    "usage: nimbrel-sandbox [--listen 127.0.0.1:0] [--token T]... [--tools catalog.json]\n"
    "                       [--tls-cert FILE --tls-key FILE] [--auto-approve] [--delay-ms N]\n"
    "                       [--mcp [--sse] [--page-size N] [--repeat-cursor] [--no-accept-check]\n"
    "                        [--protocol-version V] [--missing-session-message TEXT]\n"
    "                        [--oauth [--token-lifetime SECONDS] [--issue-client-secrets]]]\n"
    "       nimbrel-sandbox --stdio [--tools catalog.json] [--page-size N [--repeat-cursor]]\n";

namespace {

base::Result<int> parseInt(const std::string& flag, const std::string& text, int max) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return base::fail("invalid value %q for %s", text, flag);
  }
  return value;
}

}  // namespace

base::Status parseListenAddress(const std::string& text, std::string& host, int& port) {
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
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
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      hasValue = true;
    }
    if (flag == "--help" || flag == "-h") {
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
        flag == "--no-accept-check" || flag == "--oauth" || flag == "--issue-client-secrets") {
      if (hasValue) return base::fail("%s takes no value", flag);
      if (flag == "--mcp") options.mcp.enabled = true;
      if (flag == "--sse") options.mcp.sse = true;
      if (flag == "--repeat-cursor") options.mcp.repeatCursor = true;
      if (flag == "--no-accept-check") options.mcp.checkAccept = false;
      if (flag == "--oauth") options.mcp.oauth = true;
      if (flag == "--issue-client-secrets") options.mcp.issueClientSecrets = true;
      continue;
    }
    if (flag != "--listen" && flag != "--token" && flag != "--tools" && flag != "--tls-cert" &&
        flag != "--tls-key" && flag != "--delay-ms" && flag != "--page-size" &&
        flag != "--protocol-version" && flag != "--missing-session-message" &&
        flag != "--token-lifetime") {
      return base::fail("unknown argument %q", args[i]);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::fail("%s needs a value", flag);
      value = args[++i];
    }
    if (flag == "--listen") {
      if (auto st = parseListenAddress(value, options.host, options.port); !st) {
        return std::unexpected(st.error());
      }
    } else if (flag == "--token") {
      if (value.empty()) return base::fail("--token needs a non-empty value");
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
      auto seconds = parseInt(flag, value, 86400);
      if (!seconds) return std::unexpected(seconds.error());
      options.mcp.tokenLifetimeSeconds = *seconds;
    } else if (flag == "--page-size") {
      auto size = parseInt(flag, value, 1000000);
      if (!size) return std::unexpected(size.error());
      options.mcp.pageSize = *size;
    } else {
      auto ms = parseInt(flag, value, 3600 * 1000);
      if (!ms) return std::unexpected(ms.error());
      options.delayMs = *ms;
    }
  }
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return base::fail("--tls-cert and --tls-key go together");
  }
  const MCPOptions& mcp = options.mcp;
  if (!mcp.enabled && (mcp.sse || !mcp.checkAccept || !mcp.protocolVersion.empty() ||
                       !mcp.missingSessionMessage.empty())) {
    return base::fail(
        "--sse, --no-accept-check, --protocol-version and --missing-session-message need --mcp");
  }
  if (!mcp.enabled && !options.stdio && (mcp.pageSize > 0 || mcp.repeatCursor)) {
    return base::fail("--page-size and --repeat-cursor need --mcp or --stdio");
  }
  if (mcp.oauth && !mcp.enabled) return base::fail("--oauth needs --mcp");
  if ((mcp.tokenLifetimeSeconds != 3600 || mcp.issueClientSecrets) && !mcp.oauth) {
    return base::fail("--token-lifetime and --issue-client-secrets need --oauth");
  }
  if (mcp.repeatCursor && mcp.pageSize == 0) return base::fail("--repeat-cursor needs --page-size");
  return options;
}

}  // namespace nimbrel::sandbox
