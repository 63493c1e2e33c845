/*
 * Sorts the argument words into positionals, flags with values and bare flag names in one pass,
 * then answers lookups on the result. It knows no flag by name, so whether a flag takes a value
 * depends only on the word after it.
 */
#include "cli/command_line.h"

#include "base/text.h"

namespace nimbrel::cli {

commandLine parseArgv(const std::vector<std::string>& tokens) {
  commandLine cl;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (base::isBlank(token)) continue;
    if (!token.starts_with("--")) {
      cl.args.push_back(token);
      continue;
    }
    std::string_view rest = std::string_view(token).substr(2);
    if (auto eq = rest.find('='); eq != std::string_view::npos) {
      appendFlag(cl.flags, rest.substr(0, eq), std::string(rest.substr(eq + 1)));
      continue;
    }
    // Only a following "--" stops a word from being the value: "--input -5" stores "-5", and an
    // empty word counts too.
    if (i + 1 < tokens.size() && !tokens[i + 1].starts_with("--")) {
      appendFlag(cl.flags, rest, tokens[i + 1]);
      ++i;
    } else {
      cl.boolFlags.emplace(rest);
    }
  }
  return cl;
}

void appendFlag(std::map<std::string, std::vector<std::string>, std::less<>>& flags,
                std::string_view name, std::string value) {
  auto it = flags.find(name);
  if (it == flags.end()) it = flags.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

std::string getFlag(const commandLine& cl, std::string_view name) {
  auto it = cl.flags.find(name);
  // The "" here looks like a given empty value; hasFlag tells them apart.
  if (it == cl.flags.end() || it->second.empty()) return "";
  return it->second.back();
}

bool hasFlag(const commandLine& cl, std::string_view name) {
  if (cl.boolFlags.contains(name)) return true;
  auto it = cl.flags.find(name);
  return it != cl.flags.end() && !it->second.empty();
}

}  // namespace nimbrel::cli
