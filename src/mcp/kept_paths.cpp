/*
 * Decides where a session's files lie and reads the records among them. keptSessionDir() picks,
 * creates and checks the folder, and keptSessionPathsIn() derives the file paths in it from the
 * session's name. Records pass through toJSON() and keptSessionRecordFromJSON(), whose member
 * names must agree. listKeptSessionRecords() goes the other way, from the file names found in the
 * folder back to session names and their records.
 */
#include "mcp/kept_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "config/endpoints.h"

namespace nimbrel::mcp {
namespace {

// Compares ASCII ranges directly, so the locale has no say and the bytes of a UTF-8 letter such as
// "é" are refused.
bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

base::Status checkSessionName(std::string_view name) {
  if (name.empty()) return base::fail("a session needs a name");
  // "/" is not among the allowed characters and a leading "." is refused, so neither "a/b" nor
  // ".." can lead out of the session folder.
  if (name.size() > 64 || name.front() == '.' || !std::ranges::all_of(name, nameCharacter)) {
    return base::fail(
        "invalid session name %q: use up to 64 letters, digits, \".\", \"_\" and \"-\", not "
        "starting with \".\"",
        name);
  }
  return {};
}

base::Result<std::string> keptSessionDir() {
  std::string runtime = config::envValue("XDG_RUNTIME_DIR");
  std::string dir;
  // A relative path would mean another folder for each working directory, so it is treated like an
  // unset variable; TMPDIR gets the same test below.
  if (!runtime.empty() && runtime.front() == '/') {
    dir = base::joinPath(runtime, "nimbrel-cli");
  } else {
    std::string tmp = config::envValue("TMPDIR");
    if (tmp.empty() || tmp.front() != '/') tmp = "/tmp";
    // The temporary folder may be shared between users, so the user ID keeps their session folders
    // apart.
    dir = base::joinPath(tmp, "nimbrel-cli-" + std::to_string(::geteuid()));
  }
  // An existing folder is fine here, as the checks below judge new and old alike. Only the last
  // level is created: a missing parent is an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::systemError("mkdir", dir, errno));
  }
  // The folder holds sockets that act for this user: a folder someone else made, or one others
  // may enter, is not ours to trust.
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link put in the folder's place fails the directory
  // check instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(base::systemError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("session folder %s is not a directory", dir);
  if (st.st_uid != ::geteuid()) {
    return base::fail("session folder %s belongs to another user (uid %d)", dir,
                      static_cast<long long>(st.st_uid));
  }
  // Any permission bit for group or others is refused: 0755 & 077 leaves 055, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return base::fail("session folder %s may be entered by other users (mode %s); make it 0700",
                      dir, mode);
  }
  return dir;
}

// The name is used as it stands, so one that comes from a user has to pass checkSessionName()
// first.
keptSessionPaths keptSessionPathsIn(const std::string& dir, std::string_view name) {
  std::string base = base::joinPath(dir, name);
  return {base + ".sock", base + ".json", base + ".log", base + ".open.json"};
}

base::JSONValue toJSON(const keptSessionRecord& r) {
  return base::JSONObject{
      {"idle_timeout_seconds", base::jsonInteger(r.idleTimeoutSeconds)},
      {"last_used", r.lastUsed},
      {"log_path", r.log},
      {"name", r.name},
      {"pid", base::jsonInteger(r.pid)},
      {"server_name", r.serverName},
      {"server_version", r.serverVersion},
      {"socket_path", r.socket},
      {"started", r.started},
      {"target", r.target},
  };
}

base::Result<keptSessionRecord> keptSessionRecordFromJSON(const base::JSONValue& value) {
  if (!value.isObject()) return base::fail("session record must be an object");
  keptSessionRecord r;
  struct text {
    const char* name;
    std::string keptSessionRecord::*member;
  } texts[] = {{"last_used", &keptSessionRecord::lastUsed},
               {"log_path", &keptSessionRecord::log},
               {"name", &keptSessionRecord::name},
               {"server_name", &keptSessionRecord::serverName},
               {"server_version", &keptSessionRecord::serverVersion},
               {"socket_path", &keptSessionRecord::socket},
               {"started", &keptSessionRecord::started},
               {"target", &keptSessionRecord::target}};
  // Texts are optional and stay empty when absent, unlike the two numbers below, without which the
  // record is refused.
  for (const auto& t : texts) {
    if (const std::string* s = value.findString(t.name)) r.*t.member = *s;
  }
  for (auto [name, member] :
       {std::pair{"pid", &keptSessionRecord::pid},
        std::pair{"idle_timeout_seconds", &keptSessionRecord::idleTimeoutSeconds}}) {
    const base::JSONValue* n = value.find(name);
    if (n == nullptr || !n->isNumber()) return base::fail("session record has no %s", name);
    r.*member = static_cast<long long>(n->asNumber());
  }
  // A process ID is above 0; zero and negative values mean process groups to calls such as kill().
  if (r.name.empty() || r.pid <= 0) return base::fail("session record is incomplete");
  return r;
}

// An unreadable file, broken JSON and an incomplete record all give nullopt; callers cannot tell
// them apart.
std::optional<keptSessionRecord> readKeptSessionRecord(const std::string& path) {
  auto content = base::readFile(path);
  if (!content) return std::nullopt;
  auto parsed = base::parseJSON(*content);
  if (!parsed) return std::nullopt;
  auto record = keptSessionRecordFromJSON(*parsed);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::vector<keptSessionRecord> listKeptSessionRecords(const std::string& dir) {
  std::vector<keptSessionRecord> out;
  DIR* folder = ::opendir(dir.c_str());
  // A folder that cannot be opened, a missing one included, counts as having no sessions.
  if (folder == nullptr) return out;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(folder)) {
    std::string_view file = entry->d_name;
    if (!file.ends_with(".json") || file.ends_with(".open.json")) continue;
    // Drops the 5 characters of ".json": "work.json" becomes "work". The name is copied because
    // the next readdir() may overwrite the entry.
    names.emplace_back(file.substr(0, file.size() - 5));
  }
  ::closedir(folder);
  // readdir() promises no order. The sort goes by bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto record = readKeptSessionRecord(keptSessionPathsIn(dir, name).record);
    // The record must name the session its file is named after: a work.json copied to old.json is
    // left out.
    if (record && record->name == name) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace nimbrel::mcp
