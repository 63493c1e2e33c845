// How a decoded JSON value reads inside a message or a help line (%v).
#pragma once

#include <string>

#include "base/json_value.h"

namespace nimbrel::base {

// Strings bare, null as <nil>, numbers shortest with exponent form when the decimal exponent
// is below -4 or at least 6 (1e+06), arrays as [a b], objects as map[k:v] sorted by key.
std::string formatValue(const JSONValue& value);
// An absent value reads as <nil>.
std::string formatValue(const JSONValue* value);

}  // namespace nimbrel::base
