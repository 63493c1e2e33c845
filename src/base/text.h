// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::base {

// Removes Unicode white space (not only ASCII) from both ends.
std::string_view trimView(std::string_view text);
std::string trim(std::string_view text);
// Nothing left after trimming.
bool isBlank(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
std::vector<std::string> split(std::string_view text, char sep);
std::string toLowerASCII(std::string_view text);
// Form encoding of a query key or value: A-Z a-z 0-9 - _ . ~ stay, a space becomes +, every
// other byte %XX in upper-case hex.
std::string queryEscape(std::string_view text);
// The five HTML-special characters as entities, in one pass.
std::string htmlEscape(std::string_view text);
bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b);
// The parts with the separator between them.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The first value of a header in a list (name compared without case), or nullptr.
const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name);

// Base URLs are configured with or without trailing slashes; both mean the same.
std::string_view trimTrailingSlashes(std::string_view text);

}  // namespace nimbrel::base
