// Variables in server entries, expanded for the one entry about to be used, so that an unset
// variable in an unrelated entry never stops a command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/server_entry.h"

namespace nimbrel::config {

// A variable's value, or nullopt when it is not set.
using envLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processEnvironment(std::string_view name);

// A name a ${NAME} reference can carry: a letter or underscore, then letters, digits and
// underscores.
bool isVariableName(std::string_view name);

// The entry with ${VAR}, ${VAR:-default}, ${env:VAR}, ${userHome}, ${workspaceFolder},
// ${workspaceFolderBasename} and ${pathSeparator} replaced in command, args, env values, cwd,
// url and header values. A bare $VAR and anything else stay as written, and substituted text is
// not scanned again. ${workspaceFolder} is the project file's folder, for other files
// `currentDir`. An unset variable without a default and ${input:ID} fail.
base::Result<serverEntry> expandServerEntry(const serverEntry& entry, std::string_view home,
                                            std::string_view currentDir, const envLookup& env);

}  // namespace nimbrel::config
