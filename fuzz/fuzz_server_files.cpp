// Server file readers and variable expansion on arbitrary content.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/server_files.h"
#include "config/server_variables.h"

using namespace nimbrel;

namespace {

// Every variable gets a value that itself looks like a reference, so an expansion that scanned its
// own output again would keep meeting ${X}.
std::optional<std::string> fixedValue(std::string_view) { return "v${X}"; }

void check(const config::serverFile& file, std::string_view text) {
  auto entries = config::readServerFile(file, text, "/work/app");
  if (!entries) return;
  // Each accepted entry must name the file it came from and be usable: a command for stdio, a URL
  // for any other transport.
  for (const auto& e : *entries) {
    if (e.file != file.path) abort();
    bool local = e.transport == config::serverTransport::stdio;
    if (local ? e.command.empty() : e.url.empty()) abort();
  }
  if (entries->empty()) return;
  // With every variable set and a home folder known, only a VS Code prompt can fail.
  auto expanded = config::expandServerEntry(entries->front(), "/home/u", "/work/app", fixedValue);
  if (!expanded && expanded.error().message().find("${input:") == std::string::npos) abort();
}

}  // namespace

// The same text is tried in every layout listed here, so one input exercises both the JSON and the
// TOML readers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check({.path = "/home/u/.claude.json", .layout = config::serverFileLayout::claudeCode}, text);
  check({.path = "/work/servers.json", .layout = config::serverFileLayout::eitherKey}, text);
  check({.path = "/home/u/.codex/config.toml", .layout = config::serverFileLayout::codexTOML},
        text);
  return 0;
}
