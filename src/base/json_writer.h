// Writing JSON text: indented (documents, files) and compact (request bodies).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace nimbrel::base {

// Two-space indentation, no trailing line feed.
std::string writeIndentedJSON(const JSONValue& value);
void appendIndentedJSON(std::string& out, const JSONValue& value);
// The indented text and one line feed, handed to `sink` in pieces of about a mebibyte, so a
// large document never sits in memory twice.
void streamIndentedJSON(const JSONValue& value, const std::function<void(std::string_view)>& sink);
std::string writeCompactJSON(const JSONValue& value);
void appendCompactJSON(std::string& out, const JSONValue& value);

// Shortest round-trip digits; plain notation for zero and 1e-6 <= |x| < 1e21.
std::string formatJSONNumber(double value);

}  // namespace nimbrel::base
