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

// Writes checked JSON text (numbers read as doubles) exactly as its tree would be written.
void writeUnparsedJSON(std::string& out, std::string_view text, bool indent, int depth,
                       const JSONSpill* spill);

}  // namespace nimbrel::base
