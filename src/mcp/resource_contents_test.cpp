/*
 * Tests the reading of resource contents and, from content_blocks.h, the search for binary blocks
 * in a tool result. Both feed literal JSON to the reader and compare decoded bytes or the full
 * error text.
 */
#include "mcp/resource_contents.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "mcp/content_blocks.h"

namespace nimbrel::mcp {
namespace {

std::string describe(const base::Result<std::vector<resourceContent>>& contents) {
  if (!contents) return contents.error().message();
  std::string out;
  for (const auto& c : *contents) {
    out += c.uri + "|" + c.mimeType + "|" + (c.isBlob ? "blob:" + c.bytes : "text:" + c.text) + ";";
  }
  return out;
}

// The first row mixes both kinds and checks order; an empty array is a success with nothing in it,
// unlike a missing one. The "Zm9v!" row puts a good element first, which proves that the error
// counts from zero and that the good element does not rescue the result.
TEST(ResourceContents, TextAndBlobContentsAreReadAndBlobsDecoded) {
  struct row {
    std::string result;
    std::string want;
  } rows[] = {
      {R"({"contents":[{"uri":"a://1","mimeType":"text/plain","text":"hi"},)"
       R"({"uri":"a://2","blob":"Zm9v"}]})",
       "a://1|text/plain|text:hi;a://2||blob:foo;"},
      {R"({"contents":[]})", ""},
      {R"({"contents":{}})", "resources/read result.contents must be an array"},
      {R"({})", "resources/read result.contents must be an array"},
      {R"({"contents":[{"uri":"a://1","text":"x"},{"uri":"a://2","blob":"Zm9v!"}]})",
       "resources/read result.contents[1]: blob is not base64"},
      {R"({"contents":[{"uri":"a://1","text":"x","blob":"Zm9v"}]})",
       "resources/read result.contents[0]: needs one of text and blob"},
      {R"({"contents":[{"uri":"a://1"}]})",
       "resources/read result.contents[0]: needs one of text and blob"},
      {R"({"contents":[{"text":"x"}]})", "resources/read result.contents[0]: uri must be a string"},
      {R"({"contents":[{"uri":"a://1","mimeType":5,"text":"x"}]})",
       "resources/read result.contents[0]: mimeType must be a string"},
      {R"({"contents":[{"uri":"a://1","text":5}]})",
       "resources/read result.contents[0]: text must be a string"},
      {R"({"contents":["x"]})",
       "resources/read result.contents[0]: expected an object, found a string"},
  };
  for (const auto& r : rows) {
    auto value = base::parseJSON(r.result);
    ASSERT_TRUE(value);
    EXPECT_EQ(describe(readResourceContents(*value)), r.want) << r.result;
  }
}

// The content array has six blocks and three of them are binary: the image at 1, the embedded blob
// at 4 and the audio at 5. The text, the resource link and the embedded text are skipped but still
// counted, so an index refers to the server's array and not to the returned list.
TEST(ContentBlocks, ImagesAudioAndEmbeddedBlobsAreFoundByTheirIndex) {
  auto result = base::parseJSON(
      R"({"content":[{"type":"text","text":"hi"},{"type":"image","data":"Zm9v","mimeType":"image/png"},)"
      R"({"type":"resource_link","uri":"a://x","name":"x"},)"
      R"({"type":"resource","resource":{"uri":"a://t","text":"embedded text"}},)"
      R"({"type":"resource","resource":{"uri":"a://b","blob":"YmFy","mimeType":"application/pdf"}},)"
      R"({"type":"audio","data":"Zg=="}]})");
  auto blocks = binaryContents(*result);
  ASSERT_TRUE(blocks) << blocks.error().message();
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[0].index, 1u);
  EXPECT_EQ((*blocks)[0].bytes, "foo");
  EXPECT_EQ((*blocks)[0].mimeType, "image/png");
  EXPECT_EQ((*blocks)[1].index, 4u);
  EXPECT_EQ((*blocks)[1].bytes, "bar");
  EXPECT_EQ((*blocks)[2].index, 5u);
  // The audio block names no MIME type, which reads as "" and is no error.
  EXPECT_EQ((*blocks)[2].mimeType, "");

  // One undecodable block fails the call, and the message gives its place in the full array, here
  // 1 after a text block.
  auto broken =
      base::parseJSON(R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"*"}]})");
  auto failed = binaryContents(*broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "result.content[1].data is not base64");
}

}  // namespace
}  // namespace nimbrel::mcp
