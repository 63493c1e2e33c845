/*
 * Folds a name byte by byte so that differently cased spellings compare equal.
 */
#include "base/json_member.h"

namespace nimbrel::base {

std::string foldMemberName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      // With the loop's own step this passes all three bytes of the character.
      i += 2;
    } else if (name.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else {
      char c = name[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace nimbrel::base
