/*
 * Reads the JSON of one tool, or of a schema alone, into typed records, going down recursively
 * through properties and items. Each level picks its members by name in any case, reads them in a
 * fixed order and stops at the first value of the wrong kind. Null mostly counts as absent and
 * leaves the field at its default. Every step passes down a path linked to its caller's, which
 * becomes text only when an error needs it.
 */
#include "jsonrpc/tool_definition_reader.h"

#include <array>
#include <string_view>

#include "base/format.h"
#include "base/json_member.h"

namespace nimbrel::jsonrpc {
namespace {

using base::JSONValue;

// A member's place in the record, built up only when an error has to name it.
struct memberPath {
  // Borrowed from the caller's stack, so a path must not outlive the call that made its parent.
  const memberPath* parent = nullptr;
  // A view of a field name or of a key in the object being read; it owns nothing.
  std::string_view name;
  long index = -1;  // an array element when not negative

  // Joins from the outermost part inwards: inputSchema, then required, then index 1 give
  // "inputSchema.required[1]". A root without a name adds nothing, so no stray dot appears.
  std::string text() const {
    std::string out = parent != nullptr ? parent->text() : std::string();
    if (index >= 0) return out + "[" + std::to_string(index) + "]";
    if (name.empty()) return out;
    return out.empty() ? std::string(name) : out + "." + std::string(name);
  }
};

base::Error wrongKind(const memberPath& path, std::string_view expected, const JSONValue& found) {
  std::string where = path.text();
  // At the root there is no place to name, so the prefix is left out.
  if (where.empty())
    return base::errorf("expected %s, found %s", expected, base::jsonKindPhrase(found));
  return base::errorf("%s: expected %s, found %s", where, expected, base::jsonKindPhrase(found));
}

// For each field, the member that sets it: an exact name wins over a case variant, and among
// case variants the first in byte order.
template <std::size_t N>
std::array<const JSONValue*, N> pickMembers(const base::JSONObject& object,
                                            const std::array<std::string_view, N>& fields) {
  // Starts as all nullptr, which is how an absent field is reported. The pointers that get set
  // lead into the object and hold only as long as it does.
  std::array<const JSONValue*, N> picked{};
  for (std::size_t f = 0; f < N; ++f) {
    if (auto it = base::findMemberIgnoringCase(object, fields[f]); it != object.end()) {
      picked[f] = &it->second;
    }
  }
  return picked;
}

// An absent or null member succeeds and leaves out untouched.
base::Status readText(const JSONValue* member, const memberPath& path, std::string& out) {
  if (member == nullptr || member->isNull()) return {};
  if (!member->isString()) return std::unexpected(wrongKind(path, "a string", *member));
  out = member->asString();
  return {};
}

// Declared early because schemas nest: the two functions below lead back into it.
base::Status readSchema(const JSONValue& value, const memberPath& path, JSONSchema& out);

// Null leaves the schema empty, as if it were absent.
base::Status readSchemaMember(const JSONValue* member, const memberPath& path, JSONSchema& out) {
  if (member == nullptr || member->isNull()) return {};
  if (!member->isObject()) return std::unexpected(wrongKind(path, "an object", *member));
  return readSchema(*member, path, out);
}

base::Status readProperties(const JSONValue& member, const memberPath& path, JSONSchema& out) {
  if (!member.isObject()) return std::unexpected(wrongKind(path, "an object", member));
  for (const auto& [name, value] : member.asObject()) {
    memberPath entryPath{&path, name};
    JSONSchema property;
    // A null property passes as an empty schema and is still stored under its name.
    if (auto status = readSchemaMember(&value, entryPath, property); !status) return status;
    out.Properties.insert_or_assign(name, std::move(property));
  }
  return {};
}

base::Status readRequired(const JSONValue& member, const memberPath& path, JSONSchema& out) {
  if (!member.isArray()) return std::unexpected(wrongKind(path, "an array", member));
  long index = 0;
  for (const JSONValue& element : member.asArray()) {
    // The path takes the index before it is raised, so the first element is [0].
    memberPath elementPath{&path, {}, index++};
    std::string name;
    if (auto status = readText(&element, elementPath, name); !status) return status;
    out.Required.push_back(std::move(name));
  }
  return {};
}

// The value must already be known to be an object; readSchemaMember checks that.
base::Status readSchema(const JSONValue& value, const memberPath& path, JSONSchema& out) {
  // The positions matter: m and at are indexed by them below, so a change of order here must be
  // made there too.
  static constexpr std::array<std::string_view, 7> fields = {
      "type", "description", "enum", "properties", "items", "required", "additionalProperties"};
  auto m = pickMembers(value.asObject(), fields);
  memberPath at[7];
  for (std::size_t f = 0; f < fields.size(); ++f) at[f] = memberPath{&path, fields[f]};

  if (auto status = readText(m[0], at[0], out.Type); !status) return status;
  if (auto status = readText(m[1], at[1], out.Description); !status) return status;
  if (m[2] != nullptr && !m[2]->isNull()) {
    if (!m[2]->isArray()) return std::unexpected(wrongKind(at[2], "an array", *m[2]));
    // Elements are copied as they are, with no check of their kinds.
    out.Enum = m[2]->asArray();
  }
  if (m[3] != nullptr && !m[3]->isNull()) {
    if (auto status = readProperties(*m[3], at[3], out); !status) return status;
  }
  if (m[4] != nullptr && !m[4]->isNull()) {
    // Created only for a member that is not null, so that a null Items keeps meaning absent.
    auto items = std::make_shared<JSONSchema>();
    if (auto status = readSchemaMember(m[4], at[4], *items); !status) return status;
    out.Items = std::move(items);
  }
  if (m[5] != nullptr && !m[5]->isNull()) {
    if (auto status = readRequired(*m[5], at[5], out); !status) return status;
  }
  // Takes a value of any kind, such as false or a nested schema, without reading into it.
  if (m[6] != nullptr) out.AdditionalProperties = *m[6];
  return {};
}

}  // namespace

base::Result<JSONRPCToolDefinition> readJSONRPCToolDefinition(const JSONValue& value) {
  JSONRPCToolDefinition tool;
  memberPath root;
  // Null gives an empty definition, not an error; readToolsListResult then rejects it for its
  // empty name.
  if (value.isNull()) return tool;
  if (!value.isObject()) return std::unexpected(wrongKind(root, "an object", value));

  static constexpr std::array<std::string_view, 3> fields = {"name", "description", "inputSchema"};
  auto m = pickMembers(value.asObject(), fields);
  if (auto status = readText(m[0], memberPath{&root, fields[0]}, tool.Name); !status) {
    return std::unexpected(status.error());
  }
  if (auto status = readText(m[1], memberPath{&root, fields[1]}, tool.Description); !status) {
    return std::unexpected(status.error());
  }
  if (auto status = readSchemaMember(m[2], memberPath{&root, fields[2]}, tool.InputSchema);
      !status) {
    return std::unexpected(status.error());
  }
  return tool;
}

// The path starts empty, so messages begin at the schema's own field, as in "type: expected a
// string, found a number". Null gives an empty schema.
base::Result<JSONSchema> readJSONSchema(const JSONValue& value) {
  JSONSchema schema;
  if (auto status = readSchemaMember(&value, memberPath{}, schema); !status) {
    return std::unexpected(status.error());
  }
  return schema;
}

}  // namespace nimbrel::jsonrpc
