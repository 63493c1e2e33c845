// Writes JSON text that was kept unparsed, laid out like the tree writer's output.
#pragma once

#include <string>
#include <string_view>

#include "base/json_write_parts.h"

namespace nimbrel::base {

// Writes checked JSON text (numbers read as doubles) exactly as its tree would be written.
void writeUnparsedJSON(std::string& out, std::string_view text, bool indent, int depth,
                       const JSONSpill* spill);

}  // namespace nimbrel::base
