/*
 * Answers a server's question from the question's own schema, by a policy fixed beforehand.
 * parseElicitationPolicy reads the policy, clientCapabilities declares what it allows, and
 * answerElicitation builds each reply without keeping state between questions.
 */
#include "mcp/elicitation.h"

#include "base/format.h"

namespace nimbrel::mcp {
namespace {

base::JSONValue declined() { return base::JSONObject{{"action", "decline"}}; }

}  // namespace

// `none` cannot be chosen by text, and the match is exact, so "Defaults" gives nullopt.
std::optional<elicitationPolicy> parseElicitationPolicy(std::string_view text) {
  if (text == "decline") return elicitationPolicy::decline;
  if (text == "defaults") return elicitationPolicy::defaults;
  return std::nullopt;
}

base::JSONValue clientCapabilities(elicitationPolicy policy) {
  // The decline policy declares the capability too; its refusal is given per question, in
  // answerElicitation.
  if (policy == elicitationPolicy::none) return base::JSONObject{};
  return base::JSONObject{{"elicitation", base::JSONObject{{"form", base::JSONObject{}}}}};
}

elicitationAnswer answerElicitation(const base::JSONValue& params, elicitationPolicy policy) {
  if (policy != elicitationPolicy::defaults || !params.isObject()) return {declined(), ""};
  const std::string* mode = params.findString("mode");
  // A question that names no mode counts as form.
  if (mode != nullptr && *mode != "form") {
    return {declined(), base::format("declined a question in %q mode", *mode)};
  }
  const base::JSONValue* schema = params.find("requestedSchema");
  const base::JSONValue* properties =
      schema != nullptr && schema->isObject() ? schema->find("properties") : nullptr;
  base::JSONObject content;
  if (properties != nullptr && properties->isObject()) {
    for (const auto& [name, field] : properties->asObject()) {
      const base::JSONValue* value = field.isObject() ? field.find("default") : nullptr;
      if (value != nullptr) content.emplace(name, *value);
    }
  }
  const base::JSONValue* required =
      schema != nullptr && schema->isObject() ? schema->find("required") : nullptr;
  if (required != nullptr && required->isArray()) {
    // Checked against the defaults collected above: with `note` required and no default for it,
    // the whole question is declined, not answered in part.
    for (const base::JSONValue& name : required->asArray()) {
      if (name.isString() && !content.contains(name.asString())) {
        return {declined(),
                base::format("declined the server's question: required field %q has no default",
                             name.asString())};
      }
    }
  }
  return {base::JSONObject{{"action", "accept"}, {"content", std::move(content)}}, ""};
}

}  // namespace nimbrel::mcp
