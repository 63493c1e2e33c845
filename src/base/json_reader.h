// Reading JSON text into JSONValue (RapidJSON SAX underneath).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::base {

struct JSONReadOptions {
  // Keep every number as its source text (JSONNumberText) instead of a double.
  bool keepNumberText = false;
  // Read only the first value; whatever follows it is neither read nor validated.
  bool firstValueOnly = false;
  // Deeper nesting fails instead of exhausting memory or the stack.
  std::size_t maxDepth = 10000;
};

// Whole-document mode by default: one value with only white space around it. Duplicate
// member names: the later one counts. Invalid UTF-8 inside strings is kept as bytes.
Result<JSONValue> parseJSON(std::string_view text, const JSONReadOptions& options = {});

}  // namespace nimbrel::base
