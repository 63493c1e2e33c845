// The grammar never fails; every flag it records must answer getFlag/hasFlag consistently.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/command_line.h"

using namespace nimbrel::cli;
using nimbrel::base::isBlank;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A zero byte ends a token, so "a", 0, "b" gives two tokens. The last piece is pushed even when
  // empty, so empty input still yields one empty token.
  std::vector<std::string> tokens;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      tokens.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  tokens.push_back(current);
  commandLine cl = parseArgv(tokens);
  size_t consumed = cl.args.size() + cl.boolFlags.size();
  for (const auto& [name, values] : cl.flags) {
    // A repeated flag keeps all its values, and getFlag must return the last one.
    if (values.empty() || !hasFlag(cl, name) || getFlag(cl, name) != values.back()) abort();
    consumed += values.size();
  }
  for (const auto& name : cl.boolFlags)
    if (!hasFlag(cl, name)) abort();
  for (const auto& arg : cl.args)
    if (isBlank(arg) || arg.starts_with("--")) abort();
  // The parser may not invent entries: 3 tokens allow at most 6 recorded arguments, flags and
  // values.
  if (consumed > tokens.size() * 2) abort();
  return 0;
}
