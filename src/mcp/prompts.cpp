/*
 * Lists and fetches the prompts of an MCP server, and checks or reads the JSON around them. Both
 * calls to the server first ask requireFeature for "prompts" and send nothing if that fails.
 * checkPromptArguments is strict and is meant to run before getMCPPrompt, which does not look at
 * the argument values itself; describePrompt is lenient and never fails.
 */
#include "mcp/prompts.h"

#include "base/format.h"
#include "mcp/paging.h"

namespace nimbrel::mcp {

base::Result<base::JSONArray> listMCPPrompts(mcpSession& session) {
  if (auto offered = requireFeature(session, "prompts"); !offered) {
    return std::unexpected(offered.error());
  }
  return collectPages(session, "prompts/list", "prompts");
}

base::Result<jsonrpc::JSONRPCResult> getMCPPrompt(mcpSession& session, std::string_view name,
                                                  const base::JSONValue& arguments) {
  if (auto offered = requireFeature(session, "prompts"); !offered) {
    return std::unexpected(offered.error());
  }
  base::JSONObject params{{"name", name}};
  // An empty object, or a value that is no object, is left out of the request altogether.
  if (arguments.isObject() && !arguments.asObject().empty()) params.emplace("arguments", arguments);
  const base::JSONValue paramsValue(std::move(params));
  auto result = session.request("prompts/get", &paramsValue);
  if (!result) return std::unexpected(result.error());
  // The result pointer can be null, so it is tested before its kind. Callers that get a value may
  // therefore rely on a non-null object.
  if (!*result || !(*result)->isObject()) {
    return base::fail("prompts/get result from %s must be an object", session.peer());
  }
  return result;
}

// Nothing is converted: a count of 3 is refused, not turned into "3". An empty object passes.
base::Status checkPromptArguments(const base::JSONValue& arguments) {
  if (!arguments.isObject()) {
    return base::fail("prompt arguments must be a JSON object, found %s",
                      base::jsonKindPhrase(arguments));
  }
  for (const auto& [name, value] : arguments.asObject()) {
    if (!value.isString()) {
      return base::fail(
          "prompt argument %q must be a string (MCP prompt arguments are text), "
          "found %s",
          name, base::jsonKindPhrase(value));
    }
  }
  return {};
}

promptEntry describePrompt(const base::JSONValue& item) {
  promptEntry prompt{.name = base::stringMember(item, "name"),
                     .title = base::stringMember(item, "title"),
                     .description = base::stringMember(item, "description"),
                     .arguments = {}};
  const base::JSONValue* arguments = item.isObject() ? item.find("arguments") : nullptr;
  // A missing or mistyped list gives a prompt without arguments, not an error.
  if (arguments == nullptr || !arguments->isArray()) return prompt;
  for (const base::JSONValue& argument : arguments->asArray()) {
    const base::JSONValue* required = argument.isObject() ? argument.find("required") : nullptr;
    // An entry is added for each array element, even a mistyped one, so positions match the
    // server's list. Only a JSON true makes an argument required; the string "yes" reads as false.
    prompt.arguments.push_back(promptArgument{
        .name = base::stringMember(argument, "name"),
        .description = base::stringMember(argument, "description"),
        .required = required != nullptr && required->isBool() && required->asBool()});
  }
  return prompt;
}

}  // namespace nimbrel::mcp
