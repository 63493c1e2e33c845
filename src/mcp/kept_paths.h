// Where kept sessions live: one 0700 folder per user holding each session's socket, record and
// log, named after the session.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::mcp {

// Letters, digits, ".", "_" and "-", at most 64, not starting with "."; the name is part of
// file names.
base::Status checkSessionName(std::string_view name);

// $XDG_RUNTIME_DIR/nimbrel-cli, else nimbrel-cli-<uid> in the temporary folder; created 0700
// when missing, and refused when another user owns it or others may enter it.
base::Result<std::string> keptSessionDir();

struct keptSessionPaths {
  std::string socket;   // NAME.sock
  std::string record;   // NAME.json: what `session list` shows
  std::string log;      // NAME.log: the keeper's output
  std::string request;  // NAME.open.json: the target handed to the keeper, gone once read
};
keptSessionPaths keptSessionPathsIn(const std::string& dir, std::string_view name);

// What the keeper writes of itself once it serves; `lastUsed` is rewritten after each request.
struct keptSessionRecord {
  std::string name;
  long long pid = 0;
  std::string target;  // the URL, "stdio server \"x\"" or the named server, as messages name it
  std::string socket;
  std::string log;
  std::string started;  // UTC, as the other documents write times
  std::string lastUsed;
  long long idleTimeoutSeconds = 0;
  std::string serverName;
  std::string serverVersion;
};
base::JSONValue toJSON(const keptSessionRecord& record);
base::Result<keptSessionRecord> keptSessionRecordFromJSON(const base::JSONValue& value);

// The record at `path`; nullopt when it is missing or cannot be read as one.
std::optional<keptSessionRecord> readKeptSessionRecord(const std::string& path);

// Every record in the folder, in name order; unreadable ones are skipped.
std::vector<keptSessionRecord> listKeptSessionRecords(const std::string& dir);

}  // namespace nimbrel::mcp
