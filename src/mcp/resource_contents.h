// The contents of a resources/read result (and of an embedded resource in a tool result).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::mcp {

struct resourceContent {
  std::string uri;
  std::string mimeType;  // "" when the server named none
  bool isBlob = false;
  std::string text;   // a text content's text
  std::string bytes;  // a blob content's decoded bytes
};

// One content object: {uri, mimeType?, text} or {uri, mimeType?, blob (base64)}. The error
// names what is wrong, never the content itself.
base::Result<resourceContent> readResourceContent(const base::JSONValue& content);
// Every element of the result's `contents`, in order.
base::Result<std::vector<resourceContent>> readResourceContents(const base::JSONValue& result);

}  // namespace nimbrel::mcp
