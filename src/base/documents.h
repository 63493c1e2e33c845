// Success and failure documents: indented JSON plus one line feed, written in one piece.
#pragma once

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"

namespace nimbrel::base {

// {"error": <full message>, "success": false} on `err`.
void writeError(Output& err, const Error& error);
void printResultDocument(Output& out, const JSONValue& document);

}  // namespace nimbrel::base
