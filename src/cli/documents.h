// Success and failure documents: indented JSON plus one line feed, written in one piece.
#pragma once

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"

namespace nimbrel::cli {

// {"error": <full message>, "success": false} on `err`.
void writeError(base::Output& err, const base::Error& error);
void printResultDocument(base::Output& out, const base::JSONValue& document);

}  // namespace nimbrel::cli
