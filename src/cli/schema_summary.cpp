/*
 * Renders the first level of a schema as help lines, one for each property, with its type, whether
 * it is required, its description and its enum values. describeEnum supplies the last part and
 * yields nothing when there is no enum, so it can be appended unconditionally.
 */
#include "cli/schema_summary.h"

#include <set>

#include "base/format.h"
#include "base/text.h"
#include "base/value_format.h"

namespace nimbrel::cli {

std::vector<std::string> formatSchemaForHelp(const jsonrpc::JSONSchema& schema) {
  // Holds views into the schema's own strings, so lookups copy nothing; the schema must outlive
  // it.
  std::set<std::string_view> required(schema.Required.begin(), schema.Required.end());
  std::vector<std::string> lines;
  // The property map is ordered, so the lines come out in ascending name order.
  for (const auto& [name, property] : schema.Properties) {
    std::string type = property.Type.empty() ? "unknown" : property.Type;
    std::string description;
    if (!base::isBlank(property.Description)) description = " — " + property.Description;
    lines.push_back(base::format("- %s (%s, %s)%s%s", name, type,
                                 required.contains(name) ? "required" : "optional", description,
                                 describeEnum(property)));
  }
  // Decided by the lines built, so required names without properties still give the placeholder.
  if (lines.empty()) lines.emplace_back("- no documented properties");
  return lines;
}

std::string describeEnum(const jsonrpc::JSONSchema& schema) {
  if (schema.Enum.empty()) return "";
  std::string text = " enum: ";
  for (std::size_t i = 0; i < schema.Enum.size(); ++i) {
    if (i > 0) text += ", ";
    text += base::formatValue(schema.Enum[i]);
  }
  return text;
}

}  // namespace nimbrel::cli
