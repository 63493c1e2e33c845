/*
 * Answers the MCP requests that do not depend on the transport. answerLibrary picks a branch by
 * method name and returns nullopt for what it does not serve, so the caller can go on to its own
 * methods. The code here keeps no state: the log level lives in the LevelStore the caller passes
 * in, written by logging/setLevel and read when a shape tool runs.
 */
#include "mcp_library.h"

#include <algorithm>
#include <array>

#include "mcp_prompts.h"
#include "mcp_resources.h"
#include "mcp_shape_tools.h"
#include "mcp_slow.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {

namespace {

// Long on purpose (over a thousand characters): clients that clip instructions need a case.
constexpr const char* instructions =
    "nimbrel-sandbox is a local stand-in MCP server for trying out clients; nothing it serves is "
    "real data.\n"
    "Tools: the catalogue's tools (echo, sum, search_notes, two_texts, fail and blob, unless a "
    "tools file replaces them) answer at once.\n"
    "failing always reports a tool error; shaped answers structured content that fits its output "
    "schema, while shapeless declares the same schema and answers text only.\n"
    "picture answers an image, a sound, an embedded resource, a resource link and a text.\n"
    "log-level tells the level last set with logging/setLevel, or null when none was set.\n"
    "Over HTTP the tools progress, ping, sample, split, cut, linger and expire act out what a "
    "server may do inside an event stream; ping, sample and cut need the --sse switch.\n"
    "Resources: sandbox://notes/readme is markdown and sandbox://notes/logo.png a tiny PNG.\n"
    "sandbox://notes/pair reads as two contents, a text and a blob.\n"
    "sandbox://blob/huge is 300 MiB of bytes: read it only to test large replies.\n"
    "The template sandbox://notes/{id} reads any note by its number; sandbox://echo/{text} reads "
    "as its text.\n"
    "A URI under sandbox://invalid/ is refused as invalid params; any other unknown URI is not "
    "found.\n"
    "Prompts: greet takes a required name and an optional tone; plain takes no arguments.\n"
    "Every list is paged when the server was started with --page-size; send nextCursor back as "
    "the cursor.\n"
    "Log levels are the eight syslog names, debug through emergency.\n"
    "Everything lives in memory and is forgotten when the sandbox stops.";

// The error text in setLevel spells out the same names, so change both together. The match is
// exact: "Warning" is refused.
constexpr std::array<std::string_view, 8> logLevels = {"debug", "info",     "notice", "warning",
                                                       "error", "critical", "alert",  "emergency"};

base::JSONValue setLevel(const base::JSONValue& id, const base::JSONValue& params,
                         LevelStore& levels) {
  const std::string* level = params.findString("level");
  // The check comes before the store is touched, so a refused request leaves the earlier level in
  // force.
  if (level == nullptr ||
      std::find(logLevels.begin(), logLevels.end(), *level) == logLevels.end()) {
    return errorMessage(id, -32602,
                        "Invalid params: level must be one of debug, info, notice, warning, "
                        "error, critical, alert, emergency");
  }
  levels.setLevel(*level);
  return resultMessage(id, base::JSONObject{});
}

}  // namespace

// The version is passed on unchecked; choosing one is the caller's part. An empty object still
// announces its capability, so dropping one of them would tell clients that the feature is absent.
base::JSONValue initializeResult(const std::string& version, base::JSONValue toolsCapability) {
  return base::JSONObject{
      {"capabilities", base::JSONObject{{"logging", base::JSONObject{}},
                                        {"prompts", base::JSONObject{}},
                                        {"resources", base::JSONObject{}},
                                        {"tools", std::move(toolsCapability)}}},
      {"instructions", instructions},
      {"protocolVersion", version},
      {"serverInfo", base::JSONObject{{"name", "nimbrel-sandbox"}, {"version", "1.0.0"}}}};
}

base::JSONArray libraryToolDefinitions() {
  base::JSONArray tools = shapeToolDefinitions();
  tools.push_back(slowToolDefinition());
  return tools;
}

// Only the list methods use paging, and only logging/setLevel changes levels. Errors within a
// served method come back as a message, never as nullopt.
std::optional<LibraryReply> answerLibrary(const std::string& method, const base::JSONValue& id,
                                          const base::JSONValue& params, const Paging& paging,
                                          LevelStore& levels) {
  if (method == "resources/list") {
    return pagedListMessage(id, "resources", resourceDefinitions(), params, paging);
  }
  if (method == "resources/templates/list") {
    return pagedListMessage(id, "resourceTemplates", resourceTemplateDefinitions(), params, paging);
  }
  // The one branch whose reply may be a StreamedMessage; the others build a whole JSONValue.
  if (method == "resources/read") return readResource(id, params);
  if (method == "prompts/list") {
    return pagedListMessage(id, "prompts", promptDefinitions(), params, paging);
  }
  if (method == "prompts/get") return getPrompt(id, params);
  if (method == "logging/setLevel") return setLevel(id, params, levels);
  if (method == "tools/call") {
    const std::string* name = params.findString("name");
    // A missing name or a tool from elsewhere is no error here: it falls through to nullopt, and
    // the caller decides whether the tool exists. The tool gets the current level but not the
    // call's arguments.
    if (name != nullptr && isShapeTool(*name)) {
      return resultMessage(id, runShapeTool(*name, levels.level()));
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel::sandbox
