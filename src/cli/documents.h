// Success and failure documents: indented JSON plus one line feed, written in one piece.
#pragma once

#include "base/error.h"
#include "base/json_value.h"
#include "base/output.h"

namespace nimbrel::cli {

// {"error": <full message>, "success": false} on `err`.
void writeError(base::Output& err, const base::Error& error);
void printResultDocument(base::Output& out, const base::JSONValue& document);
// {"data": data, "success": success} and the other members given (meta, raw_result, ...).
base::JSONValue resultDocument(base::JSONValue data, base::JSONObject members, bool success);
inline base::JSONValue successDocument(base::JSONValue data, base::JSONObject members = {}) {
  return resultDocument(std::move(data), std::move(members), true);
}

// The program's exit statuses: 1 is its own failure (a failure document on standard error),
// 2 a tool that ran and reported failure (its document on standard output).
inline constexpr int kExitSuccess = 0;
// Also the status of a tool call whose result could not all be saved: the result is printed.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitToolFailed = 2;

}  // namespace nimbrel::cli
