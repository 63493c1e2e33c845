/*
 * Builds the parts of a request that carry protocol details and reads the kind of result that
 * comes back. The functions share no state, and params are copied, so the caller's JSON is left
 * unchanged.
 */
#include "mcp/modern_request.h"

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/version.h"

namespace nimbrel::mcp {

base::JSONValue withRequestMeta(const base::JSONValue* params, const requestEnvelope& envelope) {
  base::JSONObject object;
  if (params != nullptr && params->isObject()) object = params->asObject();
  base::JSONObject meta;
  if (auto it = object.find("_meta"); it != object.end() && it->second.isObject()) {
    meta = it->second.asObject();
  }
  meta.emplace("io.modelcontextprotocol/protocolVersion", envelope.protocolVersion);
  meta.emplace("io.modelcontextprotocol/clientCapabilities", envelope.capabilities);
  meta.emplace("io.modelcontextprotocol/clientInfo",
               base::JSONObject{{"name", "nimbrel-cli"}, {"version", base::cliVersion}});
  if (!envelope.logLevel.empty()) {
    meta.emplace("io.modelcontextprotocol/logLevel", envelope.logLevel);
  }
  // This has to overwrite: object may still hold the old _meta that meta was copied from, and
  // emplace would keep that one and lose the added keys.
  object.insert_or_assign("_meta", std::move(meta));
  return object;
}

std::string requestName(std::string_view method, const base::JSONValue* params) {
  if (params == nullptr || !params->isObject()) return "";
  const std::string* name = nullptr;
  if (method == "tools/call" || method == "prompts/get") name = params->findString("name");
  if (method == "resources/read") name = params->findString("uri");
  return name != nullptr ? *name : "";
}

std::string headerSafeValue(std::string_view value) {
  // Text that starts with "=?" is encoded even when printable, so it can't be mistaken for an
  // encoded value: "=?x" becomes "=?base64?PT94?=". Bytes above 0x7E fail the range test whether
  // char is signed or not. An empty value counts as plain.
  const bool plain =
      std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }) &&
      !value.starts_with(' ') && !value.ends_with(' ') && !value.starts_with("=?");
  if (plain) return std::string(value);
  return "=?base64?" + base::base64(value) + "?=";
}

base::Result<resultKind> readResultType(const base::JSONValue& result) {
  const base::JSONValue* type = result.isObject() ? result.find("resultType") : nullptr;
  // Only an absent resultType defaults to complete; a present one that is not a known string, such
  // as null or a number, reaches the error below.
  if (type == nullptr || (type->isString() && type->asString() == "complete")) {
    return resultKind::complete;
  }
  if (type->isString() && type->asString() == "input_required") return resultKind::inputRequired;
  return base::fail("unknown resultType %s", base::writeCompactJSON(*type));
}

}  // namespace nimbrel::mcp
