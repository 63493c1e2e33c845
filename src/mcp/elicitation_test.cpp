/*
 * Checks the reply to a question as compact JSON text together with its warning, one table row per
 * case, then the declared capabilities and the policy parser. The rows with a schema share one
 * text of three fields: `answer` and `count` have defaults, `note` has none.
 */
#include "mcp/elicitation.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel::mcp {
namespace {

TEST(AnswerElicitation, DeclineOrEachFieldsDefault) {
  // The text ends inside requestedSchema: a row closes that and the params with "}}", or adds a
  // `required` list first.
  const std::string schema =
      R"("requestedSchema":{"type":"object","properties":{"answer":{"type":"string","default":"yes"},)"
      R"("count":{"type":"integer","default":3},"note":{"type":"string"}})";
  struct {
    const char* name;
    elicitationPolicy policy;
    std::string params;
    std::string want;
    std::string wantWarning;
  } rows[] = {
      {"decline", elicitationPolicy::decline, "{" + schema + "}}", R"({"action":"decline"})", ""},
      // Optional fields without a default are left out; numbers keep their text.
      {"defaults", elicitationPolicy::defaults, "{" + schema + "}}",
       R"({"action":"accept","content":{"answer":"yes","count":3}})", ""},
      {"a required field without a default", elicitationPolicy::defaults,
       "{" + schema + R"(,"required":["note"]}})", R"({"action":"decline"})",
       R"(declined the server's question: required field "note" has no default)"},
      {"required fields that have defaults", elicitationPolicy::defaults,
       "{" + schema + R"(,"required":["answer"]}})",
       R"({"action":"accept","content":{"answer":"yes","count":3}})", ""},
      // Only form mode is declared; a URL to open is never opened.
      {"url mode", elicitationPolicy::defaults, R"({"mode":"url","url":"https://x"})",
       R"({"action":"decline"})", R"(declined a question in "url" mode)"},
      {"no schema", elicitationPolicy::defaults, R"({"message":"ok?"})",
       R"({"action":"accept","content":{}})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto params = base::parseJSON(row.params, {.keepNumberText = true});
    // Stops here on a row that does not parse, as *params below needs a value.
    ASSERT_TRUE(params);
    elicitationAnswer answer = answerElicitation(*params, row.policy);
    // Comparing text also fixes the order of members: `action` before `content`, `answer` before
    // `count`.
    EXPECT_EQ(base::writeCompactJSON(answer.result), row.want);
    EXPECT_EQ(answer.warning, row.wantWarning);
  }
  EXPECT_EQ(base::writeCompactJSON(clientCapabilities(elicitationPolicy::none)), "{}");
  // Declining still declares form mode; only `none` leaves it out.
  EXPECT_EQ(base::writeCompactJSON(clientCapabilities(elicitationPolicy::decline)),
            R"({"elicitation":{"form":{}}})");
  // Letter case counts in a policy's name.
  EXPECT_EQ(parseElicitationPolicy("Defaults"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::mcp
