// The tool's arguments, from --input, --input-file or standard input.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

struct jsonInput {
  base::JSONValue arguments;  // an object whose numbers keep their typed text
  bool supplied = false;
};
// `stdinText` is what readStdinIfPresent gave.
base::Result<jsonInput> resolveJSONInputSource(const commandLine& cl, std::string_view stdinText);
base::Result<std::string> readStdinIfPresent();

}  // namespace nimbrel::cli
