/*
 * Compares the exact help text for hand-built schemas, including order, spacing and number format.
 * The two small builders fill in only the fields the formatter reads, and each table row carries a
 * name that is printed when its comparison fails.
 */
#include "cli/schema_summary.h"

#include <gtest/gtest.h>

namespace nimbrel::cli {
namespace {

using base::JSONArray;
using base::JSONObject;
using base::JSONValue;
using jsonrpc::JSONSchema;
using Lines = std::vector<std::string>;

// The defaults let a row state only what it tests; an empty enum list means that no enum text is
// expected.
JSONSchema property(std::string type, std::string description = "",
                    std::vector<JSONValue> enumValues = {}) {
  JSONSchema s;
  s.Type = std::move(type);
  s.Description = std::move(description);
  s.Enum = std::move(enumValues);
  return s;
}

// Required names are taken as given and need not exist among the properties, which the first and
// third rows use.
JSONSchema object(std::map<std::string, JSONSchema, std::less<>> properties,
                  std::vector<std::string> required = {}) {
  JSONSchema s;
  s.Type = "object";
  s.Properties = std::move(properties);
  s.Required = std::move(required);
  return s;
}

TEST(FormatSchemaForHelp, PropertyLines) {
  // Its inner property is required, yet neither the property nor that mark may appear in the outer
  // summary.
  JSONSchema nested = object({{"inner", property("string")}}, {"inner"});
  // Each row pairs a schema with all of its lines, so an extra, missing or reordered line fails
  // the comparison.
  struct Case {
    const char* name;
    JSONSchema schema;
    Lines want;
  } cases[] = {
      // Required names alone must not produce lines or suppress the placeholder.
      {"no properties", object({}, {"a"}), {"- no documented properties"}},
      {"missing type reads unknown, blank type kept",
       object({{"a", property("")}, {"b", property("  ")}}),
       {"- a (unknown, optional)", "- b (  , optional)"}},
      {"required set matched exactly, unknown names ignored",
       object({{"id", property("string")}, {"n", property("integer")}}, {"id", "ghost", " n"}),
       {"- id (string, required)", "- n (integer, optional)"}},
      {"blank description adds nothing, padded one is kept as written",
       object({{"a", property("string", " \t\n")}, {"b", property("string", " two words ")}}),
       {"- a (string, optional)", "- b (string, optional) —  two words "}},
      {"byte order of names",
       object({{"b", property("x")}, {"a", property("x")}, {"B", property("x")}}),
       {"- B (x, optional)", "- a (x, optional)", "- b (x, optional)"}},
      {"description then enum",
       object({{"mode", property("string", "How.", {"fast", 2, true, nullptr})}}, {"mode"}),
       {"- mode (string, required) — How. enum: fast, 2, true, <nil>"}},
      // Only the first level is summarised.
      {"nested object", object({{"opts", nested}}), {"- opts (object, optional)"}},
  };
  // Uses EXPECT and not ASSERT, so one failing row does not hide the results of the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(formatSchemaForHelp(c.schema), c.want) << c.name;
  }
}

// Covers how values print inside the enum text: strings come without quotes, large numbers use an
// exponent, and object keys are sorted, so {b, a} prints as map[a:x b:1].
TEST(DescribeEnum, ValueFormatting) {
  struct Case {
    const char* name;
    std::vector<JSONValue> values;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"one string", {"a"}, " enum: a"},
      {"exponent form from one million",
       {999999, 1000000, 1234567, 0.5, -3},
       " enum: 999999, 1e+06, 1.234567e+06, 0.5, -3"},
      // 2^53 + 1 is not a double; the nearest one prints.
      {"beyond 2^53", {9007199254740993.0}, " enum: 9.007199254740992e+15"},
      {"array and object",
       {JSONArray{"a", 1}, JSONObject{{"b", 1}, {"a", "x"}}, JSONArray{nullptr}},
       " enum: [a 1], map[a:x b:1], [<nil>]"},
  };
  // Only Enum is set, since describeEnum reads no other field of the schema.
  for (const auto& c : cases) {
    JSONSchema s;
    s.Enum = c.values;
    EXPECT_EQ(describeEnum(s), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::cli
