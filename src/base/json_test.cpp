/*
 * Pins down the exact text JSON values are written as and which inputs the reader takes. Most
 * tests are tables whose rows go through parseJSON and then a writer, so a mismatch can come from
 * either side; the escaping table builds its values directly to leave the reader out. Kept number
 * text is compared with the plain reading, messages included. The later tests cover the reader's
 * modes, nesting limit and conformance files, and the separate plain-text format of formatValue.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/json_reader.h"
#include "base/json_test_files.h"
#include "base/json_writer.h"
#include "base/value_format.h"
#include "base/files.h"

namespace nimbrel::base {
namespace {

// EXPECT does not stop the test, so a failed parse is reported here and the caller goes on with a
// null value, which a writer then shows as "null".
JSONValue parsed(std::string_view text, JSONReadOptions options = {}) {
  auto v = parseJSON(text, options);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? *v : JSONValue();
}

// The rows fix where the notation changes: 1e20 is still written out in digits while 1e21 gets an
// exponent, and 0.000001 stays plain while 0.0000001 becomes 1e-7. Negative zero keeps its sign.
TEST(JSONWriter, NumbersFromReplies) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"30", "30"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"12345678901234567890", "12345678901234567000"},  // beyond 2^53: nearest double
      {"-2.5", "-2.5"},
      {"1.5e-7", "1.5e-7"},
      {"1.2345e30", "1.2345e+30"},
      {"-0", "-0"},
      {"0.1", "0.1"},
      {"123456.5", "123456.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeCompactJSON(parsed(c.in)), c.out) << c.in;
}

TEST(JSONWriter, TypedNumbersKeepTheirText) {
  JSONReadOptions keep{.keepNumberText = true};
  const std::string huge(400, '7');  // far past the largest double
  const std::string cases[] = {
      R"({"a":1.50,"b":1e2,"c":123456789012345678901234,"d":-0})",
      "[" + huge + ",-" + huge + ".5,1e400,-1E+999,0.5e-999]",
      R"({"k1":"x\"1 -2 \\","n":[3,{"4":5}]})",  // digits in strings are not numbers
      "12",
  };
  // The output can equal the input only because these texts have no white space outside strings
  // and list their names in byte order already.
  for (const auto& text : cases) EXPECT_EQ(writeCompactJSON(parsed(text, keep)), text);
  EXPECT_EQ(
      writeCompactJSON(parsed(huge + " tail", {.keepNumberText = true, .firstValueOnly = true})),
      huge);

  // Kept text must not change what is malformed or where the reader says it is.
  const char* malformed[] = {"[01]",         "[1.]",  "[-]",     "[1e]",       "[1 2]",
                             "{\"a\":1.5x}", "[1,-]", "[0e+-1]", "[\"1\",2 3]"};
  // The same text is read with and without kept numbers. ASSERT leaves the test on an unexpected
  // success, so error() is asked only of results that failed.
  for (const char* text : malformed) {
    auto plain = parseJSON(text);
    auto kept = parseJSON(text, keep);
    ASSERT_FALSE(plain.has_value()) << text;
    ASSERT_FALSE(kept.has_value()) << text;
    EXPECT_EQ(kept.error().message(), plain.error().message()) << text;
  }
}

TEST(JSONWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f", 4), R"("\u0008\u000c\u0001\u001f")"},
      {"<tool-name> & 'x' `y`", R"("\u003ctool-name\u003e \u0026 'x' `y`")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad \xff byte \xc3", R"("bad \ufffd byte \ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xe4\xb8\xad\xe6\x96\x87 \xe2\x80\x94", "\"\xe4\xb8\xad\xe6\x96\x87 \xe2\x80\x94\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(writeCompactJSON(JSONValue(c.in)), c.out) << c.in;
}

TEST(JSONWriter, IndentedLayoutSortsMapsAndKeepsRecordOrder) {
  JSONObject data{{"empty", JSONObject{}}, {"list", JSONArray{1, "x", JSONArray{}}}};
  JSONObject doc{{"success", true}, {"raw_result", nullptr}, {"meta", JSONObject{}},
                 {"data", data}};
  // Names come out sorted at each level, so "data" leads although "success" was added first. Empty
  // containers stay on one line even in the indented layout.
  EXPECT_EQ(writeIndentedJSON(doc),
            "{\n"
            "  \"data\": {\n"
            "    \"empty\": {},\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"x\",\n"
            "      []\n"
            "    ]\n"
            "  },\n"
            "  \"meta\": {},\n"
            "  \"raw_result\": null,\n"
            "  \"success\": true\n"
            "}");
  // Unlike the map above, a record writes "zeta" before "alpha", in the order of the add calls.
  JSONRecord rec;
  rec.add("zeta", 1).add("alpha", "b");
  EXPECT_EQ(writeCompactJSON(rec), R"({"zeta":1,"alpha":"b"})");
}

TEST(JSONWriter, SharedViewsWriteTheirTarget) {
  auto root = std::make_shared<const JSONValue>(parsed(R"({"result":{"k":[1,2]}})"));
  // The aliasing constructor points at the inner member but shares ownership of the whole root, so
  // the tree lives as long as the view does.
  auto sub = std::shared_ptr<const JSONValue>(root, root->find("result"));
  EXPECT_EQ(writeCompactJSON(JSONObject{{"data", JSONValue::shared(sub)}}),
            R"({"data":{"k":[1,2]}})");
}

TEST(JSONReader, Modes) {
  EXPECT_FALSE(parseJSON("{} x").has_value());
  EXPECT_FALSE(parseJSON("{}{}").has_value());
  EXPECT_FALSE(parseJSON("").has_value());
  EXPECT_FALSE(parseJSON("  \n").has_value());
  EXPECT_EQ(parseJSON("").error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(parseJSON("{\"a\":").has_value());
  EXPECT_TRUE(parseJSON(" {} \n").has_value());

  // Only what follows the first value is ignored; the value itself must still be complete, so the
  // cut-off object fails in this mode too.
  JSONReadOptions first{.firstValueOnly = true};
  EXPECT_TRUE(parseJSON("{\"a\":1} trailing [garbage", first).has_value());
  EXPECT_FALSE(parseJSON("{\"a\":", first).has_value());

  // The later of two equal names counts.
  EXPECT_EQ(writeCompactJSON(parsed(R"({"a":1,"a":2})")), R"({"a":2})");
  // Invalid UTF-8 inside strings is accepted and written back replaced.
  EXPECT_EQ(writeCompactJSON(parsed("\"\xff\"")), R"("\ufffd")");
}

TEST(JSONReader, LoneSurrogateEscapesReadAsReplacementCharacter) {
  // In the second row the literal is split before "b" because a hex escape would swallow that
  // letter as another digit. In the last row the name holds an escaped backslash followed by plain
  // "ud800", which must stay as it is, while its value has an escaped backslash and then a real
  // lone surrogate.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("a\udc00b")", "\"a\xef\xbf\xbd" "b\""},
      {R"(["\uD83D\uDE00","\ud83d x"])", "[\"\xf0\x9f\x98\x80\",\"\xef\xbf\xbd x\"]"},
      {R"({"\\ud800":"\\\ud800"})", "{\"\\\\ud800\":\"\\\\\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    for (bool keep : {false, true}) {
      auto v = parseJSON(c.in, {.keepNumberText = keep});
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(writeCompactJSON(*v), c.out) << c.in;
    }
  }
}

TEST(JSONReader, NestingIsBounded) {
  // Ten times the default maxDepth of 10000. The brackets are balanced, so depth is the only
  // reason to fail.
  std::string deep(100000, '[');
  auto r = parseJSON(deep + std::string(100000, ']'));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
  std::string ok(500, '[');
  EXPECT_TRUE(parseJSON(ok + std::string(500, ']')).has_value());
}

TEST(JSONReader, ReadWriteReadIsStable) {
  const char* docs[] = {R"({"b":[1,2.5,-0.001,1e300,"x\u0000y"],"a":{"c":null,"d":true}})",
                        R"(["\ud83d\ude00","\u2028",""])"};
  for (const char* d : docs) {
    // The first write may differ from the source, as it sorts "a" before "b" and adds indentation.
    // From then on, reading and writing must change nothing.
    std::string once = writeIndentedJSON(parsed(d));
    EXPECT_EQ(writeIndentedJSON(parsed(once)), once);
  }
}

// The public conformance files: y_ accepted, n_ rejected, i_ never crash.
TEST(JSONReader, ConformanceSuite) {
  const std::filesystem::path dir = testing::jsonTestSuiteDir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    auto content = readFile(entry.path().string());
    ASSERT_TRUE(content.has_value()) << name;
    // Files with neither prefix checked below are still parsed; they only need to get through this
    // call.
    auto result = parseJSON(*content);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result.has_value()) << name;
    }
    if (name.starts_with("n_")) {
      EXPECT_FALSE(result.has_value()) << name;
    }
    ++checked;
  }
  // Without a minimum count, an empty or half-filled directory would pass unnoticed.
  EXPECT_GT(checked, 300);
}

// This format is not JSON: strings lose their quotes, elements are separated by spaces, and
// exponents start much earlier than in the writer, with at least two digits. 123456.5 stays plain,
// but 1000000 becomes 1e+06.
TEST(ValueFormat, Table) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"1", "1"},           {"2.5", "2.5"},
      {"-32601", "-32601"}, {"100000", "100000"},
      {"123456.5", "123456.5"}, {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"}, {"0.0001", "0.0001"},
      {"0.00001", "1e-05"}, {"1e21", "1e+21"},
      {"true", "true"},     {"null", "<nil>"},
      {R"(["a",1])", "[a 1]"}, {R"({"b":1,"a":"x"})", "map[a:x b:1]"},
      {"[null]", "[<nil>]"}, {R"("plain \"text\"")", "plain \"text\""},
      {"1e100", "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(parsed(c.json)), c.text) << c.json;
  // A null pointer, which is what find() returns for an absent member, prints the same as a JSON
  // null.
  EXPECT_EQ(formatValue(static_cast<const JSONValue*>(nullptr)), "<nil>");
}

}  // namespace
}  // namespace nimbrel::base
