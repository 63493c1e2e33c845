// What a 2026-07-28 server answers: any reply text read as its result type, its refusal codes
// and the lists in them, and a question in it answered by either policy. Nothing may crash, and
// an accepted answer holds only fields the question asked for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "mcp/elicitation.h"
#include "mcp/modern_errors.h"
#include "mcp/modern_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reply = base::parseJSON(input, {.keepNumberText = true});
  if (!reply) return 0;
  (void)mcp::isModernError(*reply);
  (void)mcp::supportedVersions(*reply);
  (void)mcp::requiredCapabilities(*reply);
  const base::JSONValue* result = reply->isObject() ? reply->find("result") : nullptr;
  if (result == nullptr) return 0;
  (void)mcp::readResultType(*result);
  const base::JSONValue* asked = result->isObject() ? result->find("inputRequests") : nullptr;
  if (asked == nullptr || !asked->isObject()) return 0;
  for (const auto& [key, question] : asked->asObject()) {
    const base::JSONValue* params = question.isObject() ? question.find("params") : nullptr;
    if (params == nullptr) continue;
    (void)mcp::answerElicitation(*params, mcp::elicitationPolicy::decline);
    auto answer = mcp::answerElicitation(*params, mcp::elicitationPolicy::defaults);
    const base::JSONValue* content = answer.result.find("content");
    if (content == nullptr) continue;
    const base::JSONValue* schema = params->isObject() ? params->find("requestedSchema") : nullptr;
    const base::JSONValue* fields =
        schema != nullptr && schema->isObject() ? schema->find("properties") : nullptr;
    for (const auto& [name, value] : content->asObject()) {
      if (fields == nullptr || !fields->isObject() || fields->find(name) == nullptr) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
