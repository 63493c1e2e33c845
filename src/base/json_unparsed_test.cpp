// Values left unparsed must be indistinguishable from the tree: the same text when written,
// the same members when looked into, the same failures when the text is broken.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_test_files.h"
#include "base/json_writer.h"

namespace nimbrel::base {
namespace {

// Unparsed values keep views into their source, so the text is copied into a string they can share
// ownership of.
std::shared_ptr<const std::string> owned(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

// Every depth at which something can be left unparsed gives the tree's output.
void expectWrittenAsTree(std::string_view text, const std::string& label) {
  // ASSERT returns from this helper only, so after a failure the calling test still goes on to its
  // next case.
  auto tree = parseJSON(text);
  ASSERT_TRUE(tree) << label << ": " << tree.error().message();
  const std::string indented = writeIndentedJSON(*tree);
  const std::string compact = writeCompactJSON(*tree);
  // Depth 0 leaves a top-level array or object wholly as text. With {"a":[1]}, depth 1 leaves just
  // [1] as text, and from depth 2 on nothing is left unparsed, which must not change the output
  // either.
  for (std::size_t depth = 0; depth < 4; ++depth) {
    auto lazy = parseJSONLazily(owned(text), depth);
    ASSERT_TRUE(lazy) << label << " at depth " << depth << ": " << lazy.error().message();
    EXPECT_EQ(writeIndentedJSON(*lazy), indented) << label << " at depth " << depth;
    EXPECT_EQ(writeCompactJSON(*lazy), compact) << label << " at depth " << depth;
  }
}

TEST(UnparsedJSON, WritesWhatTheTreeWrites) {
  // Number spellings such as 2.50 and 1E+2 are here because copying the source text would not
  // match the tree's output. In the repeated-name case the second "k" wins whole, without merging:
  // {"y":[2,{"z":[3]}]}.
  const std::string cases[] = {
      R"({"b":1,"a":[1,2.50,-0,1e21,1e-7,1E+2,0.1e1,123456789012345678901234567890,1e-400],"c":{}})",
      // Repeated names at every level: the later one counts.
      R"({"k":{"x":1},"k":{"y":[2,{"z":1,"z":[3]}]},"a":{"z":1,"z":2}})",
      R"({"s":{"t":["\u00e9\ud83d\ude00 \u2028\u2029 <&> \/ \b\f\n\r\t \u0000 \"\\ \u001f"]}})",
      R"({"r":{"a":["\ud800x","\udc00","\uDBFF\uDFFF"]}})",
      "{\"\xff\":{\"k\xc3\":[\"\xc3\x28\",\"\xed\xa0\x80\"]}}",
      " {\n \"a\" :\t[ 1 , { \"b\" : null } , true , false , [ ] , { } , [ [ ] ] ] \r\n} ",
      // Names sort by their bytes, as the tree's map does.
      R"({"x":{"b":1,"B":2,"é":3,"a":4,"":5,"\u0000":6,"aa":7}})",
      R"({"x":[{"a":"}]\"[{","b":"\\"},"]",["{"]]})",
      R"([[["deep"]],{"k":[{}]},[]])",
      R"("text")",
      "42",
      "null",
  };
  for (const auto& text : cases) expectWrittenAsTree(text, text);

  // Long enough to be handed out in pieces.
  std::string big = R"({"result":{"structuredContent":{"items":[)";
  // Each item lists "z" before "id" and spells its accented letter as an escape, so the writer has
  // to reorder members and decode strings all the way through, not just copy.
  for (int i = 0; i < 40000; ++i) {
    if (i > 0) big += ',';
    big += R"({"z":"\u00e9 )" + std::to_string(i) + R"(","id":)" + std::to_string(i) + ".5}";
  }
  big += "]}}}";
  expectWrittenAsTree(big, "a large document");
  auto tree = parseJSON(big);
  // "result" is one level down and "structuredContent" two, so depth 2 leaves nearly the whole
  // document as text.
  auto lazy = parseJSONLazily(owned(big), 2);
  ASSERT_TRUE(tree && lazy);
  std::string streamed;
  int pieces = 0;
  streamIndentedJSON(*lazy, [&](std::string_view piece) {
    streamed += piece;
    ++pieces;
  });
  // The streamed form ends with a newline that writeIndentedJSON does not add.
  EXPECT_EQ(streamed, writeIndentedJSON(*tree) + "\n");
  // More than one piece shows that output was handed on while writing was still under way.
  EXPECT_GT(pieces, 1);
}

TEST(UnparsedJSON, ConformanceFilesWriteAsTheirTrees) {
  const std::filesystem::path dir = testing::jsonTestSuiteDir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto content = readFile(entry.path().string());
    ASSERT_TRUE(content.has_value());
    auto tree = parseJSON(*content);
    for (std::size_t depth = 0; depth < 3; ++depth) {
      auto lazy = parseJSONLazily(owned(*content), depth);
      // This covers files that a parser may accept or reject: whatever the tree reader decides,
      // the lazy one must decide too. Once both agree, checking tree alone selects the right
      // branch below.
      ASSERT_EQ(lazy.has_value(), tree.has_value()) << entry.path();
      if (tree) {
        EXPECT_EQ(writeIndentedJSON(*lazy), writeIndentedJSON(*tree)) << entry.path();
      } else {
        EXPECT_EQ(lazy.error().message(), tree.error().message()) << entry.path();
      }
    }
  }
}

TEST(UnparsedJSON, LooksInsideOnDemand) {
  // At depth 2, "result" is read into a tree, while "content" and "structuredContent" stay text.
  auto reply = parseJSONLazily(
      owned(R"({"result":{"content":[{"text":"hi"}],"structuredContent":{"n":1,"m":[true]}}})"),
      2);
  ASSERT_TRUE(reply);
  const JSONValue& result = *reply->find("result");
  EXPECT_EQ(result.unparsedText(), nullptr);
  const JSONValue& content = *result.find("content");
  ASSERT_NE(content.unparsedText(), nullptr);
  EXPECT_EQ(*content.unparsedText(), R"([{"text":"hi"}])");
  // The kind comes from the first character of the text, so nothing is parsed yet; asArray() below
  // triggers that.
  EXPECT_TRUE(content.isArray());
  ASSERT_EQ(content.asArray().size(), 1u);
  EXPECT_EQ(*content.asArray()[0].findString("text"), "hi");

  // Through a view, as a tool's result is handed on.
  auto owner = std::make_shared<const JSONValue>(*reply);
  // The view points into the copy held by owner and keeps that copy alive.
  JSONValue view = JSONValue::shared(
      std::shared_ptr<const JSONValue>(owner, owner->find("result")->find("structuredContent")));
  EXPECT_TRUE(view.isObject());
  ASSERT_NE(view.unparsedText(), nullptr);
  EXPECT_EQ(view.find("n")->asNumber(), 1);
  EXPECT_EQ(jsonKindName(*view.find("m")), "array");
  // The members were looked into just before, so a tree is cached by now; the output must still be
  // sorted, "m" before "n".
  EXPECT_EQ(writeCompactJSON(view), R"({"m":[true],"n":1})");
}

TEST(UnparsedJSON, FailsAsTheTreeWould) {
  const std::string cases[] = {
      R"({"a":{"b":[1,}})",
      R"({"a":{"b":1e400}})",
      R"({"a":{"b":[1]}} x)",
      R"({"a":{"b":[1])",
      R"({"a":{"b":"x)",
      "{\"a\":{\"b\":\"\x01\"}}",
      R"({"a":[{"b":01}]})",
      "{\"a\":" + std::string(10001, '[') + std::string(10001, ']') + "}",
  };
  // Most of these faults lie inside a part that would stay text, so the lazy read has to report
  // them at once and not at the first look inside. The last case nests one level past the default
  // limit of 10000, even without its enclosing object.
  for (const auto& text : cases) {
    auto tree = parseJSON(text);
    ASSERT_FALSE(tree) << text;
    for (std::size_t depth = 0; depth < 3; ++depth) {
      auto lazy = parseJSONLazily(owned(text), depth);
      ASSERT_FALSE(lazy) << text;
      // The label is cut because the nesting case is over 20,000 characters long.
      EXPECT_EQ(lazy.error().message(), tree.error().message()) << text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace nimbrel::base
