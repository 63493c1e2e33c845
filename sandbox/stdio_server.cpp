#include "stdio_server.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {
namespace {

bool writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

base::JSONValue answer(const Catalogue& catalogue, const base::JSONValue& message) {
  const base::JSONValue& id = *message.find("id");
  const std::string& method = *message.findString("method");
  const base::JSONValue* params = message.find("params");
  if (method == "initialize") {
    const std::string* asked = params != nullptr ? params->findString("protocolVersion") : nullptr;
    std::string version = "2025-06-18";
    if (asked != nullptr && (*asked == "2025-03-26" || *asked == "2025-11-25")) version = *asked;
    return resultMessage(
        id, base::JSONObject{{"capabilities", base::JSONObject{{"tools", base::JSONObject{}}}},
                             {"protocolVersion", version},
                             {"serverInfo", base::JSONObject{{"name", "nimbrel-sandbox"},
                                                             {"version", "1.0.0"}}}});
  }
  if (method == "ping") return resultMessage(id, base::JSONObject{});
  if (method == "tools/list") {
    return resultMessage(id,
                         *base::parseJSON(*catalogue.listResultJSON(), {.keepNumberText = true}));
  }
  if (method == "tools/call") {
    const std::string* name = params != nullptr ? params->findString("name") : nullptr;
    const base::JSONValue* arguments = params != nullptr ? params->find("arguments") : nullptr;
    base::JSONValue none = base::JSONObject{};
    if (arguments == nullptr || arguments->isNull()) arguments = &none;
    if (name == nullptr || !catalogue.has(*name)) {
      return errorMessage(id, -32602, "Unknown tool: " + (name ? *name : std::string()));
    }
    if (!arguments->isObject()) {
      return errorMessage(id, -32602, "Invalid params: arguments must be an object");
    }
    return resultMessage(
        id, *base::parseJSON(*catalogue.call(*name, *arguments), {.keepNumberText = true}));
  }
  return errorMessage(id, -32601, "Method not found: " + method);
}

}  // namespace

int runStdioServer(const Catalogue& catalogue) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto message = base::parseJSON(line, {.keepNumberText = true});
      // Notifications and responses need no answer; what is not JSON-RPC gets none either.
      if (!message || !message->isObject() || message->find("id") == nullptr ||
          message->findString("method") == nullptr) {
        continue;
      }
      if (!writeAll(messageJSON(answer(catalogue, *message)) + "\n")) return 1;
    }
  }
}

}  // namespace nimbrel::sandbox
