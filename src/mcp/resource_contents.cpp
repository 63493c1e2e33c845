/*
 * Turns the JSON of a resources/read result into resourceContent values. readResourceContents
 * checks the outer array and passes each element to readResourceContent, which validates one
 * object and decodes a blob. The first bad element fails the whole read, so callers never get a
 * partial list.
 */
#include "mcp/resource_contents.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/json_value.h"

namespace nimbrel::mcp {

base::Result<resourceContent> readResourceContent(const base::JSONValue& content) {
  if (!content.isObject()) {
    return base::fail("expected an object, found %s", base::jsonKindPhrase(content));
  }
  resourceContent out;
  const std::string* uri = content.findString("uri");
  if (uri == nullptr) return base::fail("uri must be a string");
  out.uri = *uri;
  // A null mimeType counts as absent, but any other non-string is an error.
  if (const base::JSONValue* mime = content.find("mimeType"); mime != nullptr && !mime->isNull()) {
    if (!mime->isString()) return base::fail("mimeType must be a string");
    out.mimeType = mime->asString();
  }
  const base::JSONValue* text = content.find("text");
  const base::JSONValue* blob = content.find("blob");
  // True when both are missing or both are present. Only presence counts here, so a null text
  // beside a blob is refused too.
  if ((text == nullptr) == (blob == nullptr)) return base::fail("needs one of text and blob");
  if (text != nullptr) {
    if (!text->isString()) return base::fail("text must be a string");
    out.text = text->asString();
    return out;
  }
  if (!blob->isString()) return base::fail("blob must be a string");
  auto bytes = base::decodeBase64(blob->asString());
  if (!bytes) return base::fail("blob is not base64");
  // isBlob tells the two kinds apart; an empty text or bytes cannot, since either may be a valid
  // empty content.
  out.isBlob = true;
  out.bytes = std::move(*bytes);
  return out;
}

base::Result<std::vector<resourceContent>> readResourceContents(const base::JSONValue& result) {
  const base::JSONValue* contents = result.isObject() ? result.find("contents") : nullptr;
  if (contents == nullptr || !contents->isArray()) {
    return base::fail("resources/read result.contents must be an array");
  }
  std::vector<resourceContent> out;
  out.reserve(contents->asArray().size());
  std::size_t index = 0;
  for (const base::JSONValue& element : contents->asArray()) {
    auto content = readResourceContent(element);
    if (!content) {
      // The position is put before the element's own error, giving for example "resources/read
      // result.contents[1]: blob is not base64".
      return base::fail("resources/read result.contents[%d]: %w", index, content.error());
    }
    out.push_back(std::move(*content));
    ++index;
  }
  return out;
}

}  // namespace nimbrel::mcp
