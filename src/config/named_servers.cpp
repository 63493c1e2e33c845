#include "config/named_servers.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"

namespace nimbrel::config {
namespace {

// The files in precedence order, each read when its turn comes.
class fileWalk {
 public:
  fileWalk(const serverSearch& search, const fileReader& read)
      : search_(search), files_(serverFilesFor(search)), read_(read) {}

  // The entries of the next file that exists; nullopt when none is left. `userLevelOnly` passes
  // over project files without reading them.
  base::Result<std::optional<std::vector<serverEntry>>> next(bool userLevelOnly = false) {
    while (at_ < files_.size()) {
      const serverFile& file = files_[at_++];
      if (userLevelOnly && file.projectLevel) continue;
      if (!file.nearestOf.empty() && nearestFound_.contains(file.nearestOf)) continue;
      auto text = read_(file.path);
      if (!text) return base::fail("failed to read server file %s: %w", file.path, text.error());
      if (!*text) {
        if (!search_.explicitFile.empty()) {
          return base::fail("server file %s does not exist", file.path);
        }
        continue;
      }
      if (!file.nearestOf.empty()) nearestFound_.insert(file.nearestOf);
      auto entries = readServerFile(file, **text, search_.currentDir);
      if (!entries) return std::unexpected(entries.error());
      return std::optional(std::move(*entries));
    }
    return std::nullopt;
  }

  // Where files are looked for, for a message when none defines anything.
  std::string places() const {
    std::string text = base::format(
        ".mcp.json, .cursor/mcp.json and .vscode/mcp.json in %s and every folder above it",
        search_.currentDir);
    for (const serverFile& file : files_) {
      if (!file.projectLevel) text += ", " + file.path;
    }
    return text;
  }

 private:
  const serverSearch& search_;
  std::vector<serverFile> files_;
  const fileReader& read_;
  std::size_t at_ = 0;
  std::set<std::string, std::less<>> nearestFound_;
};

// Whether both start the same server: the same command and arguments, or the same address.
bool sameTarget(const serverEntry& a, const serverEntry& b) {
  bool aLocal = a.transport == serverTransport::stdio;
  bool bLocal = b.transport == serverTransport::stdio;
  if (aLocal != bLocal) return false;
  // The environment, folder and headers change what runs or who is trusted as much as the
  // command does (NODE_OPTIONS, PATH, a relative command).
  return aLocal ? a.command == b.command && a.args == b.args && a.env == b.env && a.cwd == b.cwd
                : a.url == b.url && a.headers == b.headers;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

base::Result<std::optional<std::string>> readServerFileFromDisk(const std::string& path) {
  auto text = base::readFile(path);
  if (text) return std::optional(std::move(*text));
  if (base::isNotFound(text.error()) || base::hasErrno(text.error(), ENOTDIR)) {
    return std::optional<std::string>();
  }
  return std::unexpected(text.error());
}

base::Result<std::vector<serverEntry>> listServerEntries(const serverSearch& search,
                                                         const fileReader& read) {
  fileWalk walk(search, read);
  std::vector<serverEntry> out;
  std::map<std::string, std::size_t, std::less<>> byName;
  while (true) {
    auto entries = walk.next();
    if (!entries) return std::unexpected(entries.error());
    if (!*entries) return out;
    for (serverEntry& entry : **entries) {
      auto [it, added] = byName.try_emplace(entry.name, out.size());
      if (added) {
        out.push_back(std::move(entry));
        continue;
      }
      std::vector<std::string>& shadows = out[it->second].shadows;
      if (std::find(shadows.begin(), shadows.end(), entry.file) == shadows.end()) {
        shadows.push_back(entry.file);
      }
    }
  }
}

base::Result<serverEntry> findServerEntry(const serverSearch& search, std::string_view name,
                                          const fileReader& read, const envLookup& env) {
  fileWalk walk(search, read);
  std::optional<serverEntry> found;
  std::vector<std::string> known;
  std::set<std::string, std::less<>> seen;
  while (!found) {
    auto entries = walk.next();
    if (!entries) return std::unexpected(entries.error());
    if (!*entries) break;
    for (serverEntry& entry : **entries) {
      if (entry.name == name) {
        found = std::move(entry);
        break;
      }
      if (seen.insert(entry.name).second) known.push_back(entry.name);
    }
  }

  if (!found) {
    if (known.empty() && !search.explicitFile.empty()) {
      return base::fail("no server named %q: %s defines no servers", name,
                        serverFilesFor(search).front().path);
    }
    if (known.empty()) {
      return base::fail("no server named %q: no servers are configured; files are looked for as %s",
                        name, walk.places());
    }
    return base::fail("no server named %q; known servers: %s", name, joined(known));
  }

  // A project file comes with whatever folder one works in, so it must not quietly point a
  // name the user set up elsewhere at another program.
  if (found->projectLevel && search.explicitFile.empty()) {
    std::optional<serverEntry> mine;
    while (!mine) {
      auto entries = walk.next(true);
      if (!entries) return std::unexpected(entries.error());
      if (!*entries) break;
      for (serverEntry& entry : **entries) {
        if (entry.name == name) {
          mine = std::move(entry);
          break;
        }
      }
    }
    if (mine && !sameTarget(*found, *mine)) {
      return base::fail(
          "server %q in %s would replace the one in %s with another command, environment, folder "
          "or URL; rename one of them, or name the project file with --servers-file or "
          "NIMBREL_SERVERS_FILE to use it",
          name, found->file, mine->file);
    }
  }
  return expandServerEntry(*found, search.home, search.currentDir, env);
}

}  // namespace nimbrel::config
