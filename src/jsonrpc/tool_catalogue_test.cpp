/*
 * Checks the tool listing, the lookup by name and the choice of structured content, first on
 * parsed JSON alone and then through a scripted server. The helpers parsed and listOutcome turn
 * JSON text into a shared result and a listing into one comparable string, which lets the tables
 * hold plain text. The tests at the end use the functions that take no client and also compare the
 * request bodies sent.
 */
#include "jsonrpc/tool_catalogue.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "support/environment.h"
#include "support/scripted_server.h"

namespace nimbrel::jsonrpc {
namespace {

using base::JSONValue;
using support::rawReply;
using support::RawRequest;
using support::RawServer;
using support::ScopedEnv;

// Text that does not parse is recorded as a failure, but the test goes on with a null value
// instead of reading an error as a value.
JSONRPCResult parsed(std::string_view text) {
  auto value = base::parseJSON(text);
  EXPECT_TRUE(value) << text;
  return std::make_shared<const JSONValue>(value.value_or(JSONValue()));
}

// The brackets make order, repeats and blank names visible: a tool named with one space gives "[
// ]", and an empty list gives "".
std::string listOutcome(const JSONValue* result) {
  auto tools = readToolsListResult(result);
  if (!tools) return "error: " + tools.error().message();
  std::string names;
  for (const auto& tool : *tools) names += "[" + tool.Name + "]";
  return names;
}

// The key "tools" must match exactly, so "Tools" counts as missing, unlike the members inside a
// tool, which match in any case. A null element is reported as a missing name, not as a parse
// failure, because it reads as an empty definition.
TEST(ReadToolsListResult, Listing) {
  struct {
    std::string result;  // "" for a reply without result
    std::string outcome;
  } cases[] = {
      {R"({"tools":[{"name":"b"},{"name":"a"},{"name":"b"}]})", "[b][a][b]"},  // reply order
      {R"({"tools":[],"nextCursor":"c"})", ""},
      {R"({"tools":[{"name":" "}]})", "[ ]"},
      {"", "error: tools/list result must be an object"},
      {"null", "error: tools/list result must be an object"},
      {"[]", "error: tools/list result must be an object"},
      {"{}", "error: tools/list result.tools must be an array"},
      {R"({"tools":null})", "error: tools/list result.tools must be an array"},
      {R"({"tools":{}})", "error: tools/list result.tools must be an array"},
      {R"({"Tools":[]})", "error: tools/list result.tools must be an array"},
      {R"({"tools":[{"name":"a"},{"description":"no name"}]})",
       "error: tools/list result.tools[1].name is required"},
      {R"({"tools":[{"name":""}]})", "error: tools/list result.tools[0].name is required"},
      {R"({"tools":[null]})", "error: tools/list result.tools[0].name is required"},
      {R"({"tools":[{"name":"a"},"b"]})",
       "error: failed to parse tools/list result.tools[1]: expected an object, found a string"},
      {R"({"tools":[{"name":"a"},{"name":"b","inputSchema":{"properties":{"q":{"type":["string","null"]}}}}]})",
       "error: failed to parse tools/list result.tools[1]: inputSchema.properties.q.type: "
       "expected a string, found an array"},
  };
  for (const auto& c : cases) {
    // An empty text stands for a null pointer, which is different from the text "null", a JSON
    // value; the listing rejects both with the same message.
    JSONRPCResult result = c.result.empty() ? nullptr : parsed(c.result);
    EXPECT_EQ(listOutcome(result.get()), c.outcome) << c.result;
  }
}

// Each cause spells out the path to the bad value, with dots between members and brackets around
// array positions. The last case shows that the path uses the reader's own field names: a member
// written "Type" is reported as type.
TEST(ReadToolsListResult, WrongKindsMakeTheToolUnreadable) {
  struct {
    std::string tool;
    std::string cause;
  } cases[] = {
      {R"({"name":1})", "name: expected a string, found a number"},
      {R"({"name":"t","description":false})", "description: expected a string, found a boolean"},
      {R"({"name":"t","inputSchema":[]})", "inputSchema: expected an object, found an array"},
      {R"({"name":"t","inputSchema":{"enum":"a"}})",
       "inputSchema.enum: expected an array, found a string"},
      {R"({"name":"t","inputSchema":{"required":"a"}})",
       "inputSchema.required: expected an array, found a string"},
      {R"({"name":"t","inputSchema":{"required":["a",2]}})",
       "inputSchema.required[1]: expected a string, found a number"},
      {R"({"name":"t","inputSchema":{"items":[{}]}})",
       "inputSchema.items: expected an object, found an array"},
      {R"({"name":"t","inputSchema":{"properties":[]}})",
       "inputSchema.properties: expected an object, found an array"},
      {R"({"name":"t","inputSchema":{"properties":{"a":"string"}}})",
       "inputSchema.properties.a: expected an object, found a string"},
      {R"({"name":"t","inputSchema":{"items":{"items":{"type":1}}}})",
       "inputSchema.items.items.type: expected a string, found a number"},
      {R"({"NAME":"t","INPUTSCHEMA":{"Type":{}}})",
       "inputSchema.type: expected a string, found an object"},
  };
  for (const auto& c : cases) {
    // Each tool is the only element of its list, hence the index 0 in the expected message.
    auto result = parsed(R"({"tools":[)" + c.tool + "]}");
    EXPECT_EQ(listOutcome(result.get()),
              "error: failed to parse tools/list result.tools[0]: " + c.cause)
        << c.tool;
  }
}

// Mixes odd spellings, nulls and unknown members in one record. Unknown members are skipped
// whatever their kind: the arrays under outputSchema.type and default would be errors if they were
// read as text.
TEST(ReadToolsListResult, ReadsTheSchema) {
  auto result = parsed(R"({"tools":[{
    "NAME": "place_order", "Description": "Places an order", "title": "ignored",
    "outputSchema": {"type": ["ignored"]},
    "inputSchema": {
      "type": "object", "$schema": "ignored", "additionalProperties": false,
      "required": ["side", null],
      "properties": {
        "side": {"type": "string", "enum": ["buy", 2, null], "default": ["ignored"]},
        "legs": {"type": "array", "items": {"type": "number", "description": "leg"}},
        "note": null,
        "extra": {"de\u017Fcription": "folded s", "items": null, "enum": null}
      }
    }}, {"name": "bare", "inputSchema": null, "description": null}]})");
  auto tools = readToolsListResult(result.get());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);

  const JSONRPCToolDefinition& tool = (*tools)[0];
  EXPECT_EQ(tool.Name, "place_order");
  EXPECT_EQ(tool.Description, "Places an order");
  const JSONSchema& schema = tool.InputSchema;
  EXPECT_EQ(schema.Type, "object");
  EXPECT_EQ(base::writeCompactJSON(schema.AdditionalProperties), "false");
  // The null in required becomes an empty name and keeps its position.
  EXPECT_EQ(schema.Required, (std::vector<std::string>{"side", ""}));
  ASSERT_EQ(schema.Properties.size(), 4u);
  const JSONSchema& side = schema.Properties.at("side");
  EXPECT_EQ(side.Type, "string");
  // Enum values may be of mixed kinds, and a null among them is kept.
  EXPECT_EQ(base::writeCompactJSON(JSONValue(side.Enum)), R"(["buy",2,null])");
  const JSONSchema& legs = schema.Properties.at("legs");
  ASSERT_NE(legs.Items, nullptr);
  EXPECT_EQ(legs.Items->Type, "number");
  EXPECT_EQ(legs.Items->Description, "leg");
  // A property whose schema is null still gets its entry, with an empty schema.
  EXPECT_EQ(schema.Properties.at("note").Type, "");
  const JSONSchema& extra = schema.Properties.at("extra");
  EXPECT_EQ(extra.Description, "folded s");
  // Null items leave the pointer unset, so it does not lead to an empty schema.
  EXPECT_EQ(extra.Items, nullptr);
  EXPECT_TRUE(extra.Enum.empty());
  EXPECT_TRUE(extra.AdditionalProperties.isNull());

  // A null inputSchema or description reads the same as one left out.
  const JSONRPCToolDefinition& bare = (*tools)[1];
  EXPECT_EQ(bare.Description, "");
  EXPECT_EQ(bare.InputSchema.Type, "");
  EXPECT_TRUE(bare.InputSchema.Properties.empty());
  EXPECT_EQ(bare.InputSchema.Items, nullptr);
}

TEST(FindJSONRPCTool, FirstExactMatch) {
  // The temporary result lives until the end of this statement, and the definitions hold their own
  // strings, so tools stays usable afterwards.
  auto tools = readToolsListResult(
      parsed(R"({"tools":[{"name":"a","description":"first"},{"name":"a"},{"name":"B"}]})").get());
  ASSERT_TRUE(tools);
  const JSONRPCToolDefinition* found = findJSONRPCTool(*tools, "a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Description, "first");
  // Names are compared byte for byte: case and surrounding spaces count, and an empty name finds
  // nothing.
  for (std::string_view miss : {"A", "b", " a", "a ", ""}) {
    EXPECT_EQ(findJSONRPCTool(*tools, miss), nullptr) << miss;
  }
}

// The rows follow the order of choice: structuredContent, then one usable text, then several, then
// the result itself. In the row that starts with 1 and null, the empty and the numeric text are
// passed over too, so "[2]" is the only text left and is parsed as an array.
TEST(ExtractStructuredContent, Table) {
  struct {
    std::string result;      // "" for no result
    std::string structured;  // compact JSON, "" for no value
  } cases[] = {
      {"", ""},
      {"null", "null"},
      {"[1]", "[1]"},
      {R"("s")", R"("s")"},
      {R"({"structuredContent":{"a":1},"content":[{"text":"2"}]})", R"({"a":1})"},
      {R"({"structuredContent":null,"content":[{"type":"text","text":"{}"}]})", "null"},
      {R"({"content":[{"type":"text","text":"{\"a\":[1]}"}]})", R"({"a":[1]})"},
      {R"({"content":[{"text":"hello"}]})", R"("hello")"},
      {R"({"content":[{"text":"42"}]})", "42"},
      {R"({"content":[{"text":" "}]})", R"(" ")"},
      {R"({"content":[{"text":" [true] \n"}]})", "[true]"},
      {R"({"content":[{"text":"{} x"}]})", R"("{} x")"},
      // Read as a 64-bit float, so the digits change.
      {R"({"content":[{"text":"9007199254740993"}]})", "9007199254740992"},
      {R"({"content":[{"text":"1"},{"text":"{}"}]})", R"(["1","{}"])"},
      {R"({"content":[{"type":"image"},{"text":"7"}]})", "7"},
      {R"({"content":[1,null,{"text":""},{"text":5},{"text":"[2]"}]})", "[2]"},
      {R"({"content":[]})", R"({"content":[]})"},
      {R"({"content":{"text":"1"}})", R"({"content":{"text":"1"}})"},
      {R"({"isError":true})", R"({"isError":true})"},
  };
  for (const auto& c : cases) {
    JSONRPCResult result = c.result.empty() ? nullptr : parsed(c.result);
    JSONRPCResult structured = extractStructuredContent(result);
    // A null pointer prints as "", which keeps it apart from a JSON null, printed as "null".
    EXPECT_EQ(structured ? base::writeCompactJSON(*structured) : "", c.structured) << c.result;
  }
}

// Compares addresses, not contents, because a copy would print the same JSON. The second half
// covers a lone text that is not JSON, where the pointer leads to the string inside the result.
TEST(ExtractStructuredContent, PointsIntoTheResultInsteadOfCopying) {
  auto result = parsed(R"({"structuredContent":{"big":[1,2,3]}})");
  EXPECT_EQ(extractStructuredContent(result).get(), result->find("structuredContent"));
  auto texts = parsed(R"({"content":[{"text":"not json"}]})");
  EXPECT_EQ(extractStructuredContent(texts).get(),
            texts->find("content")->asArray()[0].find("text"));
}

class ToolCallTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the variables are cleared before the default client sends a
  // request.
  void SetUp() override { env.clearNetworkVariables(); }
  ScopedEnv env;
};

// The expected body has "params":{}, which pins that listing sends an empty object and does not
// leave the member out.
TEST_F(ToolCallTest, ListSendsEmptyParams) {
  RawServer server([](const RawRequest&) {
    return rawReply(200, R"({"result":{"tools":[{"name":"quote"}]}})");
  });
  auto tools = listJSONRPCTools(server.url("/rpc"), "tok");
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].Name, "quote");
  EXPECT_EQ(server.requests().at(0).body,
            R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

// Numbers go out as they were typed, while members are sorted: amount, n, side.
TEST_F(ToolCallTest, CallSendsArgumentsAsTyped) {
  RawServer server([](const RawRequest&) {
    return rawReply(200, R"({"result":{"content":[{"type":"text","text":"{\"id\":7}"}]}})");
  });
  auto arguments =
      base::parseJSON(R"({"side":"buy","amount":1.50,"n":1e2})", {.keepNumberText = true});
  ASSERT_TRUE(arguments);
  auto call = callJSONRPCTool(server.url("/rpc"), "tok", "place_order", *arguments);
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(server.requests().at(0).body,
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)"
            R"({"amount":1.50,"n":1e2,"side":"buy"},"name":"place_order"}})");
  ASSERT_NE(call->raw, nullptr);
  // The raw result still holds the text as an escaped string; only the structured part is parsed
  // from it.
  EXPECT_EQ(base::writeCompactJSON(*call->raw),
            R"({"content":[{"text":"{\"id\":7}","type":"text"}]})");
  ASSERT_NE(call->structured, nullptr);
  EXPECT_EQ(base::writeCompactJSON(*call->structured), R"({"id":7})");
}

// A reply without a result is a successful call with both pointers null, while an error object
// makes the call itself fail.
TEST_F(ToolCallTest, CallWithoutResultOrWithError) {
  struct {
    std::string reply;
    std::string outcome;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1})", "no result"},
      {R"({"error":{"code":-32601,"message":"no such tool"}})",
       "JSON-RPC error -32601: no such tool"},
  };
  for (const auto& c : cases) {
    RawServer server([&](const RawRequest&) { return rawReply(200, c.reply); });
    auto call = callJSONRPCTool(server.url("/rpc"), "tok", "t", JSONValue(base::JSONObject{}));
    std::string outcome = !call                               ? call.error().message()
                          : (!call->raw && !call->structured) ? "no result"
                                                              : "a result";
    EXPECT_EQ(outcome, c.outcome) << c.reply;
  }
}

}  // namespace
}  // namespace nimbrel::jsonrpc
