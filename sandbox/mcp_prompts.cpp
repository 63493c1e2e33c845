/*
 * Answers prompts/get from a JSON table built into the program. getPrompt finds the prompt by
 * name, has checkPromptArguments test the arguments against its declaration, and only then lets
 * messagesFor fill in the text. The order matters because messagesFor dereferences the name
 * argument without a test. Each refusal is a -32602 message with the request's id.
 */
#include "mcp_prompts.h"

#include <algorithm>

#include "base/format.h"
#include "base/json_reader.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {

namespace {

// Left out on purpose, for clients to cope with: the name argument's description, and tone's
// "required" (absent means optional).
const char* const prompts = R"json([
 {"name": "greet", "title": "Greeting", "description": "Asks the model to greet someone.",
  "arguments": [
   {"name": "name", "required": true},
   {"name": "tone", "description": "How the greeting should sound, such as warm or formal."}]},
 {"name": "plain", "description": "A fixed conversation opener that takes no arguments."}
])json";

base::JSONValue message(const char* role, std::string text) {
  return base::JSONObject{
      {"content", base::JSONObject{{"text", std::move(text)}, {"type", "text"}}}, {"role", role}};
}

// Any name but plain is treated as greet, so a prompt added to the table needs a branch here too.
base::JSONArray messagesFor(const std::string& name, const base::JSONValue& arguments) {
  if (name == "plain") {
    return {message("user", "What can the sandbox do?"),
            message("assistant", "It serves tools, resources and prompts for trying MCP clients.")};
  }
  // Name Ada and tone warm give "Say hello to Ada in a warm tone"; without a tone the text ends
  // after the name.
  std::string text = "Say hello to " + *arguments.findString("name");
  if (const std::string* tone = arguments.findString("tone")) text += " in a " + *tone + " tone";
  return {message("user", std::move(text))};
}

// Every value a string (declared or not) and every required argument present.
base::Status checkPromptArguments(const base::JSONValue& prompt, const base::JSONValue& arguments) {
  for (const auto& [name, value] : arguments.asObject()) {
    if (!value.isString()) return base::fail("argument %s must be a string", name);
  }
  const base::JSONValue* declared = prompt.find("arguments");
  // A prompt that declares no arguments, such as plain, still accepts extra ones as long as they
  // are strings.
  if (declared == nullptr) return {};
  for (const auto& argument : declared->asArray()) {
    const base::JSONValue* required = argument.find("required");
    const std::string& name = *argument.findString("name");
    // Presence is enough to test here, as the loop above has refused values that aren't strings. A
    // false "required" makes the argument optional, just as an absent one does.
    if (required != nullptr && required->isBool() && required->asBool() &&
        arguments.find(name) == nullptr) {
      return base::fail("missing required argument %s", name);
    }
  }
  return {};
}

}  // namespace

base::JSONArray promptDefinitions() { return builtInArray(prompts); }

base::JSONValue getPrompt(const base::JSONValue& id, const base::JSONValue& params) {
  const std::string* name = params.findString("name");
  if (name == nullptr) return errorMessage(id, -32602, "Invalid params: name must be a string");
  base::JSONArray all = promptDefinitions();
  auto prompt = std::find_if(all.begin(), all.end(), [&](const base::JSONValue& p) {
    return *p.findString("name") == *name;
  });
  if (prompt == all.end())
    return errorMessage(id, -32602, "Invalid params: unknown prompt " + *name);
  // Declared at this level because `arguments` may point to it until the end of the function.
  base::JSONValue none = base::JSONObject{};
  const base::JSONValue* arguments = params.find("arguments");
  if (arguments == nullptr || arguments->isNull()) arguments = &none;
  if (!arguments->isObject()) {
    return errorMessage(id, -32602, "Invalid params: arguments must be an object");
  }
  if (auto checked = checkPromptArguments(*prompt, *arguments); !checked) {
    return errorMessage(id, -32602, "Invalid params: " + checked.error().message());
  }
  // The description here and the name in the search above are dereferenced without a test, so
  // every entry in the table must have both.
  return resultMessage(id, base::JSONObject{{"description", *prompt->findString("description")},
                                            {"messages", messagesFor(*name, *arguments)}});
}

}  // namespace nimbrel::sandbox
