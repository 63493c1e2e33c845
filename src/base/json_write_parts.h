// The pieces both JSON writers share: the tree writer and the one that copies unparsed text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::base {

// Escapes as the documents need them: <, > and & too, and invalid UTF-8 as \ufffd.
void appendJSONString(std::string& out, std::string_view s);
void appendJSONNumber(std::string& out, double d);
// A line feed and two spaces per level.
void appendJSONNewline(std::string& out, int depth);

// Where a long text goes once `out` holds a chunk of it; nullptr keeps everything in `out`.
using JSONSpill = std::function<void(std::string&)>;
void spillIfFull(std::string& out, const JSONSpill* spill);

// An object's members in the order given, each value written by `writeValue(value, depth)`.
template <class Members, class WriteValue>
void appendJSONMembers(std::string& out, const Members& members, bool indent, int depth,
                       const JSONSpill* spill, WriteValue&& writeValue) {
  if (members.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out.push_back(',');
    first = false;
    if (indent) appendJSONNewline(out, depth + 1);
    appendJSONString(out, key);
    out += indent ? ": " : ":";
    writeValue(member, depth + 1);
    spillIfFull(out, spill);
  }
  if (indent) appendJSONNewline(out, depth);
  out.push_back('}');
}

}  // namespace nimbrel::base
