#include "base/documents.h"

#include "base/json_writer.h"

namespace nimbrel::base {

void writeError(Output& err, const Error& error) {
  JSONObject doc;
  doc.emplace("error", error.message());
  doc.emplace("success", false);
  std::string text = writeIndentedJSON(JSONValue(std::move(doc)));
  text.push_back('\n');
  err.write(text);
}

void printResultDocument(Output& out, const JSONValue& document) {
  // Only this process writes to standard output, so pieces cannot interleave with anything.
  streamIndentedJSON(document, [&out](std::string_view piece) { out.write(piece); });
}

}  // namespace nimbrel::base
