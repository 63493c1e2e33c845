/*
 * Picks the binary payloads out of a tool result and decodes them from base64. A result without a
 * `content` array gives an empty list, not an error.
 */
#include "mcp/content_blocks.h"

#include "base/base64.h"
#include "base/format.h"

namespace nimbrel::mcp {

base::Result<std::vector<binaryContent>> binaryContents(const base::JSONValue& result) {
  std::vector<binaryContent> found;
  const base::JSONValue* content = result.isObject() ? result.find("content") : nullptr;
  if (content == nullptr || !content->isArray()) return found;
  std::size_t index = 0;
  for (const base::JSONValue& block : content->asArray()) {
    std::string type = base::stringMember(block, "type");
    const base::JSONValue* holder = &block;
    const char* member = "data";
    // An embedded resource keeps its payload and mimeType one level down, so `holder` moves there;
    // one without a `blob` drops out below.
    if (type == "resource") {
      holder = block.find("resource");
      member = "blob";
    } else if (type != "image" && type != "audio") {
      holder = nullptr;
    }
    const base::JSONValue* data = holder != nullptr ? holder->find(member) : nullptr;
    if (data != nullptr && data->isString()) {
      auto bytes = base::decodeBase64(data->asString());
      if (!bytes) return base::fail("result.content[%d].%s is not base64", index, member);
      found.push_back(binaryContent{.index = index,
                                    .mimeType = base::stringMember(*holder, "mimeType"),
                                    .bytes = std::move(*bytes)});
    }
    // Counts skipped blocks too: after a text block at 0, an image gets index 1.
    ++index;
  }
  return found;
}

}  // namespace nimbrel::mcp
