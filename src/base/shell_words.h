// Splitting a command written as one value (--stdio "npx -y server --flag 'a b'") into argv.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::base {

// POSIX shell word rules without any expansion: blanks and newlines separate words, single
// quotes keep everything literally, double quotes let a backslash escape only $ ` " \ and a
// newline (which then disappears), a backslash outside quotes escapes any next character (a
// newline again disappears). $, ~, globs and the rest stay as written. An empty or blank
// value, an unbalanced quote and a trailing lone backslash fail.
Result<std::vector<std::string>> splitShellWords(std::string_view text);

}  // namespace nimbrel::base
