// Finding an object member by a name written in any letter case, the way decoders of loosely
// written documents match field names.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::base {

// The name with its letter case folded: ASCII letters, plus the two non-ASCII characters that
// fold onto ASCII ones (U+212A Kelvin sign onto k, U+017F long s onto s).
std::string foldMemberName(std::string_view name);

// The exact name if the object has it; otherwise the first member, in the object's order,
// whose name matches without regard to case; end() when none does.
template <class Object>
auto findMemberIgnoringCase(Object& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return it;
  std::string folded = foldMemberName(name);
  auto it = object.begin();
  while (it != object.end() && foldMemberName(it->first) != folded) ++it;
  return it;
}

}  // namespace nimbrel::base
