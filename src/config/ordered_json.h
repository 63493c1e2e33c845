// JSON for files people edit by hand: members keep the order they were written in, and a
// failure says where it happened as line and column rather than a byte offset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::config {

// Objects come back as JSONRecord; a repeated name keeps its first place and its last value.
// Numbers keep their text. Only white space may surround the value.
base::Result<base::JSONValue> parseOrderedJSON(std::string_view text);

// 1-based line and column (counted in characters, not bytes) of a byte offset in `text`.
std::pair<long, long> lineAndColumn(std::string_view text, std::size_t offset);

// The member of a record (or object), or nullptr.
const base::JSONValue* recordMember(const base::JSONValue& value, std::string_view name);

// "a string", "an object" (records included), ..., for messages.
std::string jsonKindText(const base::JSONValue& value);

}  // namespace nimbrel::config
