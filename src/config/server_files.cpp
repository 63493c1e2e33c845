/*
 * Works out which configuration files may name MCP servers and turns the text of one such file
 * into serverEntry values. serverFilesFor works on paths alone: it lists them in precedence order
 * and tags each with a layout. The caller gets the text and passes it to readServerFile with the
 * same serverFile. The layout then picks readCodexServers or the JSON route, where readJSONServers
 * finds the objects that hold servers, addServers walks each one and readEntry checks a single
 * server through entryReader. The first bad entry fails the whole file, so no partial list comes
 * back.
 */
#include "config/server_files.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "config/codex_toml.h"
#include "config/ordered_json.h"

namespace nimbrel::config {
namespace {

// Only "~" and "~/..." mean the home folder; "~bob/x" counts as relative to currentDir. For a bare
// "~" the min gives 1, so substr returns an empty rest, where substr(2) would throw.
std::string absolutePath(std::string_view path, const serverSearch& search) {
  if (path == "~" || base::startsWith(path, "~/")) {
    return base::joinPath(search.home, path.substr(std::min<std::size_t>(2, path.size())));
  }
  if (base::startsWith(path, "/")) return base::cleanPath(path);
  return base::joinPath(search.currentDir, path);
}

struct userFile {
  std::string_view relative;  // to the home folder
  serverFileLayout layout;
};

// The order here is the precedence among user files. serverFilesFor pairs path i with the layout
// of row i, so both must come from this one table.
constexpr userFile kUserFiles[] = {
    {".config/Claude/claude_desktop_config.json", serverFileLayout::mcpServers},
    {".claude.json", serverFileLayout::claudeCode},
    {".cursor/mcp.json", serverFileLayout::mcpServers},
    {".config/Code/User/mcp.json", serverFileLayout::servers},
    {".codeium/windsurf/mcp_config.json", serverFileLayout::mcpServers},
    {".gemini/settings.json", serverFileLayout::mcpServers},
    {".codex/config.toml", serverFileLayout::codexTOML},
};

struct projectFile {
  std::string_view relative;  // to the workspace folder
  serverFileLayout layout;
};

// All folders are searched for one name before the next name starts, so a .mcp.json high up still
// precedes a .cursor/mcp.json in the current folder.
constexpr projectFile kProjectFiles[] = {
    {".mcp.json", serverFileLayout::mcpServers},
    {".cursor/mcp.json", serverFileLayout::mcpServers},
    {".vscode/mcp.json", serverFileLayout::servers},
};

// The fields of one JSON entry; errors name the server and the field.
class entryReader {
 public:
  // Keeps a reference and two views, not copies, so the reader must not outlive the arguments of
  // readEntry.
  entryReader(const base::JSONValue& entry, std::string_view path, std::string_view name)
      : entry_(entry), path_(path), name_(name) {}

  // The text in what goes in unquoted, so callers quote field names first, as in: server "a" in
  // /w/.mcp.json: "args" must be an array of strings, not a string.
  base::Error wrongKind(std::string_view what, std::string_view expected,
                        const base::JSONValue& got) const {
    return base::errorf("server %q in %s: %s must be %s, not %s", name_, path_, what, expected,
                        jsonKindText(got));
  }

  // Absent and null both read as "".
  base::Result<std::string> string(std::string_view field) const {
    const base::JSONValue* v = present(field);
    if (v == nullptr) return std::string();
    if (!v->isString()) return std::unexpected(wrongKind(base::quote(field), "a string", *v));
    return v->asString();
  }

  // Keeps an absent flag apart from false, because the caller's defaults differ: "disabled" falls
  // back to false and "enabled" to true.
  base::Result<std::optional<bool>> flag(std::string_view field) const {
    const base::JSONValue* v = present(field);
    if (v == nullptr) return std::nullopt;
    if (!v->isBool()) return std::unexpected(wrongKind(base::quote(field), "a boolean", *v));
    return std::optional<bool>(v->asBool());
  }

  base::Status strings(std::string_view field, std::vector<std::string>& out) const {
    const base::JSONValue* v = present(field);
    if (v == nullptr) return {};
    if (!v->isArray()) {
      return std::unexpected(wrongKind(base::quote(field), "an array of strings", *v));
    }
    const base::JSONArray& items = v->asArray();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Null counts as absent only for a whole field; a null item inside the array is an error.
      // Items are numbered from 1, so 80 in ["--port", 80] is item 2.
      if (!items[i].isString()) {
        return std::unexpected(wrongKind(
            base::format("item %d of %q", static_cast<long>(i + 1), field), "a string", items[i]));
      }
      out.push_back(items[i].asString());
    }
    return {};
  }

  base::Status pairs(std::string_view field,
                     std::vector<std::pair<std::string, std::string>>& out) const {
    const base::JSONValue* v = present(field);
    if (v == nullptr) return {};
    if (!v->isRecord()) {
      return std::unexpected(wrongKind(base::quote(field), "an object of strings", *v));
    }
    for (const auto& [key, value] : v->asRecord().members) {
      if (!value.isString()) {
        return std::unexpected(wrongKind(base::format("%q in %q", key, field), "a string", value));
      }
      out.emplace_back(key, value.asString());
    }
    return {};
  }

 private:
  const base::JSONValue* present(std::string_view field) const {
    const base::JSONValue* v = recordMember(entry_, field);
    return v == nullptr || v->isNull() ? nullptr : v;
  }

  const base::JSONValue& entry_;
  std::string_view path_;
  std::string_view name_;
};

// The transport a "type" or "transport" member names.
std::optional<serverTransport> namedTransport(std::string_view type) {
  // Spellings match exactly, so "HTTP" gives nullopt, which readEntry reports as an error instead
  // of guessing a transport.
  if (type == "stdio") return serverTransport::stdio;
  if (type == "http" || type == "streamable-http" || type == "streamableHttp") {
    return serverTransport::http;
  }
  if (type == "sse") return serverTransport::sse;
  return std::nullopt;
}

template <class T>
std::unexpected<base::Error> failed(const base::Result<T>& result) {
  return std::unexpected(result.error());
}

// Has three outcomes: an error, nullopt for a server that is switched off, or an entry. The origin
// fields stay unset until readServerFile fills them.
base::Result<std::optional<serverEntry>> readEntry(std::string_view name,
                                                   const base::JSONValue& value,
                                                   std::string_view path) {
  if (!value.isRecord()) {
    return base::fail("server %q in %s must be an object, not %s", name, path, jsonKindText(value));
  }
  entryReader in(value, path, name);
  auto disabled = in.flag("disabled");
  if (!disabled) return failed(disabled);
  auto enabled = in.flag("enabled");
  if (!enabled) return failed(enabled);
  // Either switch alone turns the server off. This comes before the other fields are read, so a
  // disabled entry with an unknown type is skipped without an error.
  if (disabled->value_or(false) || !enabled->value_or(true)) return std::nullopt;

  std::string_view typeField = "type";
  auto type = in.string(typeField);
  if (!type) return failed(type);
  // An empty or null "type" also falls through to "transport". typeField remembers which member
  // was used, so the error names the one in the file.
  if (type->empty()) {
    typeField = "transport";
    type = in.string(typeField);
    if (!type) return failed(type);
  }
  std::optional<serverTransport> transport;
  if (!type->empty()) {
    transport = namedTransport(*type);
    if (!transport) {
      return base::fail("server %q in %s: %q must be %q, %q or %q, not %q", name, path, typeField,
                        "stdio", "http", "sse", *type);
    }
  }

  serverEntry entry;
  entry.name = name;
  auto command = in.string("command");
  if (!command) return failed(command);
  auto cwd = in.string("cwd");
  if (!cwd) return failed(cwd);
  auto url = in.string("url");
  if (!url) return failed(url);
  // Gemini CLI's Streamable HTTP address and Windsurf's remote address.
  auto httpURL = in.string("httpUrl");
  if (!httpURL) return failed(httpURL);
  auto serverURL = in.string("serverUrl");
  if (!serverURL) return failed(serverURL);
  // These are read before the transport is settled, so a wrong kind is an error even in a field
  // that the transport does not use and that is cleared below.
  if (auto s = in.strings("args", entry.args); !s) return failed(s);
  if (auto s = in.pairs("env", entry.env); !s) return failed(s);
  if (auto s = in.pairs("headers", entry.headers); !s) return failed(s);

  std::string remote = !httpURL->empty() ? *httpURL : !url->empty() ? *url : *serverURL;
  // With no type given, an address beats a command and means http; sse has to be named. An entry
  // with only a command becomes stdio.
  if (!transport) {
    if (!remote.empty()) {
      transport = serverTransport::http;
    } else if (!command->empty()) {
      transport = serverTransport::stdio;
    } else {
      return base::fail("server %q in %s has neither %q nor %q", name, path, "command", "url");
    }
  }
  entry.transport = *transport;
  if (*transport == serverTransport::stdio) {
    if (command->empty()) {
      return base::fail("server %q in %s: type %q needs %q", name, path, "stdio", "command");
    }
    entry.command = std::move(*command);
    entry.cwd = std::move(*cwd);
    entry.headers.clear();
  } else {
    if (remote.empty()) {
      // type cannot be empty here: without one, a remote transport is chosen only when remote is
      // set. The message repeats the file's own spelling, such as "streamable-http".
      return base::fail("server %q in %s: type %q needs %q", name, path, *type, "url");
    }
    entry.url = std::move(remote);
    entry.args.clear();
    entry.env.clear();
  }
  return std::optional<serverEntry>(std::move(entry));
}

base::Status addServers(const base::JSONValue& holder, std::string_view key, std::string_view path,
                        std::vector<serverEntry>& out) {
  const base::JSONValue* servers = recordMember(holder, key);
  if (servers == nullptr || servers->isNull()) return {};
  if (!servers->isRecord()) {
    return base::fail("%s: %q must be an object, not %s", path, key, jsonKindText(*servers));
  }
  for (const auto& [name, value] : servers->asRecord().members) {
    auto entry = readEntry(name, value, path);
    // Two checks are needed: the first catches an error, the second skips a disabled server, which
    // is a success holding no entry.
    if (!entry) return failed(entry);
    if (*entry) out.push_back(std::move(**entry));
  }
  return {};
}

base::Result<std::vector<serverEntry>> readJSONServers(const serverFile& file,
                                                       std::string_view text,
                                                       std::string_view currentDir) {
  std::vector<serverEntry> out;
  // A file just created to be filled in later holds no servers yet.
  if (base::isBlank(text)) return out;
  auto document = parseOrderedJSON(text);
  if (!document) return base::fail("invalid JSON in %s: %w", file.path, document.error());
  if (!document->isRecord()) {
    return base::fail("%s must hold a JSON object, not %s", file.path, jsonKindText(*document));
  }
  // Starts as success, so a claudeCode file without an entry for this folder still goes on to its
  // top-level list.
  base::Status status;
  switch (file.layout) {
    case serverFileLayout::mcpServers:
      status = addServers(*document, "mcpServers", file.path, out);
      break;
    case serverFileLayout::servers:
      status = addServers(*document, "servers", file.path, out);
      break;
    case serverFileLayout::eitherKey:
      status = addServers(*document, "mcpServers", file.path, out);
      if (status) status = addServers(*document, "servers", file.path, out);
      break;
    case serverFileLayout::claudeCode: {
      // The rest of this file is the client's own state, whatever its shape.
      const base::JSONValue* projects = recordMember(*document, "projects");
      // The key is compared as a cleaned path, so a current folder given as "/work/app/" finds the
      // "/work/app" project.
      const base::JSONValue* project =
          projects == nullptr ? nullptr : recordMember(*projects, base::cleanPath(currentDir));
      if (project != nullptr && project->isRecord()) {
        status = addServers(*project, "mcpServers", file.path, out);
      }
      if (status) status = addServers(*document, "mcpServers", file.path, out);
      break;
    }
    // readServerFile sends this layout to readCodexServers before getting here; the case only
    // completes the switch.
    case serverFileLayout::codexTOML:
      break;
  }
  if (!status) return failed(status);
  return out;
}

}  // namespace

std::vector<serverFile> serverFilesFor(const serverSearch& search) {
  std::vector<serverFile> files;
  if (!search.explicitFile.empty()) {
    std::string path = absolutePath(search.explicitFile, search);
    // The layout must be worked out before path is moved into the list below.
    serverFileLayout layout =
        base::endsWith(path, ".toml") ? serverFileLayout::codexTOML : serverFileLayout::eitherKey;
    files.push_back({.path = std::move(path), .layout = layout});
    return files;
  }

  std::vector<std::string> userPaths;
  if (!search.home.empty()) {
    for (const userFile& f : kUserFiles)
      userPaths.push_back(base::joinPath(search.home, f.relative));
  }
  // The walk below stops only on reaching "/", so it needs an absolute start. With a relative or
  // empty currentDir there are no project files.
  if (base::startsWith(search.currentDir, "/")) {
    for (const projectFile& f : kProjectFiles) {
      std::string dir = base::cleanPath(search.currentDir);
      while (true) {
        std::string path = base::joinPath(dir, f.relative);
        // Walking up from inside the home folder meets ~/.cursor/mcp.json, a user-level file.
        if (std::find(userPaths.begin(), userPaths.end(), path) == userPaths.end()) {
          files.push_back({.path = std::move(path),
                           .layout = f.layout,
                           .projectLevel = true,
                           .workspaceFolder = dir,
                           .nearestOf = std::string(f.relative)});
        }
        if (dir == "/") break;
        dir = base::dirName(dir);
      }
    }
  }
  if (!search.settingsPath.empty()) {
    std::string settings = absolutePath(base::trim(search.settingsPath), search);
    files.push_back({.path = base::joinPath(base::dirName(settings), "mcp_servers.json"),
                     .layout = serverFileLayout::mcpServers});
  }
  // Runs after the project walk, which compares against userPaths, because the paths are moved out
  // here. With no home folder the list is empty and nothing is added.
  for (std::size_t i = 0; i < userPaths.size(); ++i) {
    files.push_back({.path = std::move(userPaths[i]), .layout = kUserFiles[i].layout});
  }
  return files;
}

base::Result<std::vector<serverEntry>> readServerFile(const serverFile& file, std::string_view text,
                                                      std::string_view currentDir) {
  // Only the claudeCode layout makes use of currentDir.
  auto entries = file.layout == serverFileLayout::codexTOML
                     ? readCodexServers(text, file.path)
                     : readJSONServers(file, text, currentDir);
  if (!entries) return entries;
  for (serverEntry& entry : *entries) {
    entry.file = file.path;
    entry.projectLevel = file.projectLevel;
    entry.workspaceFolder = file.workspaceFolder;
  }
  return entries;
}

}  // namespace nimbrel::config
