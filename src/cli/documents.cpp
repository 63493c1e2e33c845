/*
 * Builds the JSON documents that commands print and writes them out, failures as one string and
 * results piece by piece as they are encoded.
 */
#include "cli/documents.h"

#include "base/json_writer.h"

namespace nimbrel::cli {

void writeError(base::Output& err, const base::Error& error) {
  base::JSONObject doc;
  doc.emplace("error", error.message());
  doc.emplace("success", false);
  std::string text = base::writeIndentedJSON(base::JSONValue(std::move(doc)));
  text.push_back('\n');
  err.write(text);
}

void printResultDocument(base::Output& out, const base::JSONValue& document) {
  // Only this process writes to standard output, so pieces cannot interleave with anything.
  base::streamIndentedJSON(document, [&out](std::string_view piece) { out.write(piece); });
}

base::JSONValue resultDocument(base::JSONValue data, base::JSONObject members, bool success) {
  // Assigned after the caller's members, so a "data" or "success" already among them is replaced
  // and the arguments win.
  members.insert_or_assign("data", std::move(data));
  members.insert_or_assign("success", success);
  return base::JSONValue(std::move(members));
}

}  // namespace nimbrel::cli
