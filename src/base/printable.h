// Text from another program made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::base {

// Control characters and broken UTF-8 as escapes; line feeds and tabs kept, carriage returns
// dropped.
std::string printable(std::string_view text);
// At most `limit` bytes, cut before a character rather than inside one, with "..." when cut.
std::string shortened(std::string_view text, std::size_t limit);

}  // namespace nimbrel::base
