// The tool group: call one remote tool, or show the live help.
#pragma once

#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"

namespace nimbrel::cli {

base::Status runToolProxy(const base::commandLine& cl, std::string_view toolName,
                          const base::Streams& io);

struct jsonInput {
  base::JSONValue arguments;  // an object whose numbers keep their typed text
  bool supplied = false;
};
// `stdinText` is what readStdinIfPresent gave.
base::Result<jsonInput> resolveJSONInputSource(const base::commandLine& cl,
                                               std::string_view stdinText);
base::Result<std::string> readStdinIfPresent();

}  // namespace nimbrel::cli
