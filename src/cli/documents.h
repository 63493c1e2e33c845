// Success and failure documents: indented JSON plus one line feed, written in one piece.
#pragma once

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"

namespace nimbrel::cli {

// {"error": <full message>, "success": false} on `err`.
void writeError(base::Output& err, const base::Error& error);
void printResultDocument(base::Output& out, const base::JSONValue& document);
// {"data": data, "success": true} and the other members given (meta, raw_result, ...).
base::JSONValue successDocument(base::JSONValue data, base::JSONObject members = {});

// The program's exit statuses: 1 is its own failure (a failure document on standard error),
// 2 a tool that ran and reported failure (its document on standard output).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitToolFailed = 2;

}  // namespace nimbrel::cli
