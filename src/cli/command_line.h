// The parsed command line. Every command reads its flags through getFlag (last value) and
// hasFlag (presence); nothing is declared or validated up front.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::cli {

struct commandLine {
  std::vector<std::string> args;                                       // positional, as typed
  std::map<std::string, std::vector<std::string>, std::less<>> flags;  // every value, in order
  std::set<std::string, std::less<>> boolFlags;  // names given without a value
};

commandLine parseArgv(const std::vector<std::string>& tokens);
void appendFlag(std::map<std::string, std::vector<std::string>, std::less<>>& flags,
                std::string_view name, std::string value);
// Last value, or "" when the flag has none (boolFlags are not consulted).
std::string getFlag(const commandLine& cl, std::string_view name);
bool hasFlag(const commandLine& cl, std::string_view name);

}  // namespace nimbrel::cli
