/*
 * Reads JSON-RPC error responses without failing: a missing or mistyped member gives false or an
 * empty list. Both list readers reach the error's data object through errorData and collect
 * strings through texts. Neither checks the error code, so a caller that cares which error it
 * holds has to test that separately.
 */
#include "mcp/modern_errors.h"

namespace nimbrel::mcp {
namespace {

const base::JSONValue* errorData(const base::JSONValue& response) {
  const base::JSONValue* error = response.isObject() ? response.find("error") : nullptr;
  if (error == nullptr || !error->isObject()) return nullptr;
  const base::JSONValue* data = error->find("data");
  return data != nullptr && data->isObject() ? data : nullptr;
}

std::vector<std::string> texts(const base::JSONValue* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->isArray()) return out;
  for (const base::JSONValue& item : list->asArray())
    if (item.isString()) out.push_back(item.asString());
  return out;
}

}  // namespace

bool hasErrorCode(const base::JSONValue& response, long code) {
  const base::JSONValue* error = response.isObject() ? response.find("error") : nullptr;
  const base::JSONValue* value =
      error != nullptr && error->isObject() ? error->find("code") : nullptr;
  // The long is widened to match asNumber; codes of this size, such as -32020, are exact as
  // doubles, so == is reliable here.
  return value != nullptr && value->isNumber() && value->asNumber() == static_cast<double>(code);
}

bool isModernError(const base::JSONValue& response) {
  return hasErrorCode(response, kHeaderMismatch) || hasErrorCode(response, kMissingCapabilities) ||
         hasErrorCode(response, kUnsupportedVersion);
}

std::vector<std::string> supportedVersions(const base::JSONValue& response) {
  const base::JSONValue* data = errorData(response);
  return texts(data != nullptr ? data->find("supported") : nullptr);
}

std::vector<std::string> requiredCapabilities(const base::JSONValue& response) {
  const base::JSONValue* data = errorData(response);
  const base::JSONValue* required = data != nullptr ? data->find("requiredCapabilities") : nullptr;
  // An object lists capabilities by key and its values are ignored, so {"sampling":{}} gives
  // ["sampling"]. Any other form goes to texts, which keeps an array's strings and turns the rest
  // into an empty list.
  if (required != nullptr && required->isObject()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : required->asObject()) names.push_back(name);
    return names;
  }
  return texts(required);
}

}  // namespace nimbrel::mcp
