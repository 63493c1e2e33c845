// Reading JSON text into JSONValue (RapidJSON SAX underneath).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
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

// Whole-document mode with default options, except that arrays and objects `depth` levels down
// (0: the top-level value) stay unparsed views of `source`: checked now, read into a tree only
// when something looks inside them. A large reply is then never held as a tree.
Result<JSONValue> parseJSONLazily(std::shared_ptr<const std::string> source, std::size_t depth);

// The double a JSON number's text stands for; fails only beyond the double range.
Result<double> jsonNumberValue(std::string_view text);

}  // namespace nimbrel::base
