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
  std::string text = writeIndentedJSON(document);
  text.push_back('\n');
  out.write(text);
}

}  // namespace nimbrel::base
