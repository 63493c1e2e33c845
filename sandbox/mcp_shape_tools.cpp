/*
 * Serves canned tools whose results depend only on the tool's name and, for log-level, on the
 * level passed in. The definitions are JSON text while the results are built in code, so a new
 * tool needs an entry in the table, in isShapeTool and in runShapeTool. Ask isShapeTool first:
 * runShapeTool treats a name it doesn't match as log-level. No state is kept between calls.
 */
#include "mcp_shape_tools.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp_stream.h"
#include "sample_media.h"

namespace nimbrel::sandbox {

namespace {

// Must stay a valid JSON array, since builtInArray aborts on a broken one. shapeless and shaped
// declare the same output schema, so they differ only in whether the result carries
// structuredContent.
const char* const shapeTools = R"json([
 {"name": "failing", "title": "Failing tool", "description": "Always answers a tool error.",
  "inputSchema": {"type": "object"},
  "annotations": {"readOnlyHint": true, "destructiveHint": false, "idempotentHint": true,
                  "openWorldHint": false}},
 {"name": "shapeless", "description": "Declares an output schema, then answers only text.",
  "inputSchema": {"type": "object"},
  "outputSchema": {"type": "object", "required": ["n"],
   "properties": {"n": {"type": "number", "description": "A count."}}}},
 {"name": "shaped", "description": "Answers structured content that fits its output schema.",
  "inputSchema": {"type": "object"},
  "outputSchema": {"type": "object", "required": ["n"],
   "properties": {"n": {"type": "number", "description": "A count."}}}},
 {"name": "picture", "title": "Picture and sound",
  "description": "Answers an image, a sound, an embedded resource, a resource link and a text.",
  "inputSchema": {"type": "object"}},
 {"name": "log-level", "description": "Tells the level logging/setLevel last set, or null.",
  "inputSchema": {"type": "object"}}
])json";

base::JSONValue text(std::string value) {
  return base::JSONObject{{"text", std::move(value)}, {"type", "text"}};
}

base::JSONArray pictureContent() {
  return {
      base::JSONObject{{"data", logoPNGBase64}, {"mimeType", "image/png"}, {"type", "image"}},
      base::JSONObject{{"data", chirpWAVBase64}, {"mimeType", "audio/wav"}, {"type", "audio"}},
      base::JSONObject{{"resource", base::JSONObject{{"blob", logoPNGBase64},
                                                     {"mimeType", "image/png"},
                                                     {"uri", "sandbox://notes/logo.png"}}},
                       {"type", "resource"}},
      base::JSONObject{{"mimeType", "text/markdown"},
                       {"name", "readme"},
                       {"type", "resource_link"},
                       {"uri", "sandbox://notes/readme"}},
      text("a picture, a sound, a resource and a link"),
  };
}

}  // namespace

base::JSONArray shapeToolDefinitions() { return builtInArray(shapeTools); }

bool isShapeTool(std::string_view name) {
  return name == "failing" || name == "shapeless" || name == "shaped" || name == "picture" ||
         name == "log-level";
}

base::JSONValue runShapeTool(std::string_view name, const std::optional<std::string>& logLevel) {
  if (name == "failing") {
    // The failure travels as an ordinary result marked isError, not as a JSON-RPC error message.
    return base::JSONObject{{"content", base::JSONArray{text("the tool failed on purpose")}},
                            {"isError", true}};
  }
  if (name == "shapeless") return base::JSONObject{{"content", base::JSONArray{text("n is 3")}}};
  if (name == "shaped") {
    base::JSONObject structured{{"n", 3}};
    // The text is the same object as compact JSON, {"n":3}. A braced list is evaluated left to
    // right, so structured is written out before it is moved from; swapping the two entries would
    // break that.
    return base::JSONObject{{"content", base::JSONArray{text(base::writeCompactJSON(structured))}},
                            {"structuredContent", std::move(structured)}};
  }
  if (name == "picture") return base::JSONObject{{"content", pictureContent()}};
  // An unset level is null in the structured content but "not set" in the text.
  base::JSONValue level = logLevel ? base::JSONValue(*logLevel) : base::JSONValue(nullptr);
  return base::JSONObject{
      {"content", base::JSONArray{text("log level: " + (logLevel ? *logLevel : "not set"))}},
      {"structuredContent", base::JSONObject{{"level", std::move(level)}}}};
}

}  // namespace nimbrel::sandbox
