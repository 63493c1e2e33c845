/*
 * Reads the named servers that the search finds and prints them as one document, without
 * contacting any of them. The options step checks the subcommand and builds the search; the run
 * step loads the entries, narrows them to one name if asked, and converts each to JSON. Values of
 * env and headers are replaced on the way, so they do not reach the output.
 */
#include "cli/server_list_command.h"

#include <algorithm>

#include "base/format.h"
#include "base/json_value.h"
#include "cli/documents.h"
#include "cli/named_server.h"
#include "config/named_servers.h"

namespace nimbrel::cli {
namespace {

// Values of env and headers are secrets as often as not: only their names are shown.
constexpr std::string_view kHidden = "<hidden>";

// A name that occurs twice becomes one key. Every value is replaced by the same marker, even an
// empty one.
base::JSONValue namesOnly(const std::vector<std::pair<std::string, std::string>>& pairs) {
  base::JSONObject names;
  for (const auto& [name, value] : pairs) names.insert_or_assign(name, kHidden);
  return names;
}

base::JSONValue strings(const std::vector<std::string>& list) {
  base::JSONArray out;
  for (const auto& item : list) out.emplace_back(item);
  return out;
}

// The common members come first, then those of the transport: a stdio entry has no url key, and a
// URL entry has no command key.
base::JSONValue entryDocument(const config::serverEntry& entry) {
  base::JSONObject doc = {
      {"file", entry.file},
      {"level", entry.projectLevel ? "project" : "user"},
      {"name", entry.name},
      {"shadows", strings(entry.shadows)},
      {"transport", std::string(config::transportName(entry.transport))},
  };
  if (entry.transport == config::serverTransport::stdio) {
    doc.emplace("command", entry.command);
    doc.emplace("args", strings(entry.args));
    // A null cwd tells the reader that the entry sets no directory of its own.
    doc.emplace("cwd", entry.cwd.empty() ? base::JSONValue() : base::JSONValue(entry.cwd));
    doc.emplace("env", namesOnly(entry.env));
  } else {
    doc.emplace("url", entry.url);
    doc.emplace("headers", namesOnly(entry.headers));
  }
  return doc;
}

}  // namespace

base::Result<serverListOptions> readServerListOptions(const commandLine& cl) {
  std::string sub = cl.args.size() > 1 ? cl.args[1] : "";
  // A missing subcommand fails as well; the message then shows "(none)" in its place.
  if (sub != "list") {
    return base::fail("unknown server command: %s. Use `nimbrel-cli server list [--server NAME]`",
                      sub.empty() ? "(none)" : sub);
  }
  auto search = serverSearchOf(cl);
  if (!search) return std::unexpected(search.error());
  return serverListOptions{.search = std::move(*search),
                           .only = hasFlag(cl, "server") ? getFlag(cl, "server") : ""};
}

base::Status runServerList(const serverListOptions& options, const base::Streams& io) {
  auto entries = config::listServerEntries(options.search);
  if (!entries) return std::unexpected(entries.error());
  const std::string& only = options.only;
  if (!only.empty()) {
    // The match is exact, including letter case, and entries that do not match are dropped before
    // conversion.
    std::erase_if(*entries, [&](const auto& e) { return e.name != only; });
    // Reached only when a name was asked for. Without one, an empty configuration prints an empty
    // list and succeeds.
    if (entries->empty()) return base::fail("no MCP server named %q is configured", only);
  }
  base::JSONArray servers;
  for (const auto& entry : *entries) servers.push_back(entryDocument(entry));
  base::JSONObject meta = {{"command", "list"}, {"group", "server"}};
  // Added only when the search was pointed at a particular file.
  if (!options.search.explicitFile.empty()) {
    meta.emplace("servers_file", options.search.explicitFile);
  }
  printResultDocument(io.out, successDocument(base::JSONObject{{"servers", std::move(servers)}},
                                              {{"meta", std::move(meta)}}));
  return {};
}

}  // namespace nimbrel::cli
