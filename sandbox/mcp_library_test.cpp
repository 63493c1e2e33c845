/*
 * Checks the library's answers by comparing exact JSON text, and checks the streamed blob by
 * collecting the pieces given to its sink. answerText turns each outcome of answerLibrary into one
 * string, so refusals, results, streamed answers and methods the library leaves alone fit in one
 * table. error and result build the expected text by hand, which makes member order part of the
 * check. The log-level test carries one FakeLevels through a series of calls, so its order
 * matters, while the table gives each case a fresh one.
 */
#include "mcp_library.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp_resources.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {
namespace {

// Keeps the level in memory and starts without one, which is how the tests reach the "not set"
// answer. It stores whatever it is given, so a bad level has to be refused before setLevel is
// called.
class FakeLevels : public LevelStore {
 public:
  std::optional<std::string> level() const override { return level_; }
  void setLevel(std::string level) override { level_ = std::move(level); }

 private:
  std::optional<std::string> level_;
};

// The compact text of an answer that is a whole message; "streamed" otherwise, "-" for none.
std::string answerText(const std::string& method, const char* params, LevelStore& levels) {
  auto parsed = base::parseJSON(params);
  if (!parsed) return "bad test params";
  // The request id is fixed at 1 and must agree with the id that error and result write.
  auto answer = answerLibrary(method, 1, *parsed, Paging{}, levels);
  if (!answer) return "-";
  if (!std::holds_alternative<base::JSONValue>(*answer)) return "streamed";
  return base::writeCompactJSON(std::get<base::JSONValue>(*answer));
}

// `data` is JSON text spliced in as it stands, and an empty one leaves the member out. `message`
// is not escaped either, so it must hold nothing that JSON would escape.
std::string error(int code, const std::string& message, const std::string& data = "") {
  // Members stand in alphabetical order: error(-32602, "m") gives
  // {"error":{"code":-32602,"message":"m"},"id":1,"jsonrpc":"2.0"}, and data would go between code
  // and message.
  return R"({"error":{"code":)" + std::to_string(code) + (data.empty() ? "" : ",\"data\":" + data) +
         R"(,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
}

std::string result(const std::string& json) {
  return R"({"id":1,"jsonrpc":"2.0","result":)" + json + "}";
}

TEST(Library, AnswersAndRefusals) {
  // Shared by two cases, since a missing uri and one of another type get the same refusal.
  const std::string noURI = error(-32602, "Invalid params: uri must be a string");
  struct Case {
    const char* method;
    const char* params;
    std::string want;
  } cases[] = {
      {"resources/read", R"({})", noURI},
      {"resources/read", R"({"uri":5})", noURI},
      {"resources/read", R"({"uri":"sandbox://nowhere"})",
       error(-32002, "Resource not found: sandbox://nowhere", R"({"uri":"sandbox://nowhere"})")},
      // Some servers call an unknown resource invalid params.
      {"resources/read", R"({"uri":"sandbox://invalid/x"})",
       error(-32602, "Invalid params: unknown resource sandbox://invalid/x",
             R"({"uri":"sandbox://invalid/x"})")},
      // The note template takes digits only, and at least one.
      {"resources/read", R"({"uri":"sandbox://notes/12"})",
       result(
           R"({"contents":[{"mimeType":"text/plain","text":"note 12","uri":"sandbox://notes/12"}]})")},
      {"resources/read", R"({"uri":"sandbox://notes/"})",
       error(-32002, "Resource not found: sandbox://notes/", R"({"uri":"sandbox://notes/"})")},
      {"resources/read", R"({"uri":"sandbox://notes/1a"})",
       error(-32002, "Resource not found: sandbox://notes/1a", R"({"uri":"sandbox://notes/1a"})")},
      {"resources/read", R"({"uri":"sandbox://blob/huge"})", "streamed"},

      {"prompts/get", R"({})", error(-32602, "Invalid params: name must be a string")},
      {"prompts/get", R"({"name":"nope"})", error(-32602, "Invalid params: unknown prompt nope")},
      {"prompts/get", R"({"name":"greet"})",
       error(-32602, "Invalid params: missing required argument name")},
      {"prompts/get", R"({"name":"greet","arguments":null})",
       error(-32602, "Invalid params: missing required argument name")},
      {"prompts/get", R"({"name":"greet","arguments":{"tone":"dry"}})",
       error(-32602, "Invalid params: missing required argument name")},
      {"prompts/get", R"({"name":"greet","arguments":["Ada"]})",
       error(-32602, "Invalid params: arguments must be an object")},
      // Values are strings, declared or not.
      {"prompts/get", R"({"name":"greet","arguments":{"name":"Ada","tone":7}})",
       error(-32602, "Invalid params: argument tone must be a string")},
      {"prompts/get", R"({"name":"greet","arguments":{"name":"Ada","extra":null}})",
       error(-32602, "Invalid params: argument extra must be a string")},
      {"prompts/get", R"({"name":"greet","arguments":{"name":"Ada"}})",
       result(
           R"({"description":"Asks the model to greet someone.","messages":[{"content":{"text":"Say hello to Ada","type":"text"},"role":"user"}]})")},
      {"prompts/get", R"({"name":"greet","arguments":{"name":"Ada","tone":"warm"}})",
       result(
           R"({"description":"Asks the model to greet someone.","messages":[{"content":{"text":"Say hello to Ada in a warm tone","type":"text"},"role":"user"}]})")},

      // Not the library's: each mode answers these itself.
      {"tools/call", R"({"name":"echo"})", "-"},
      {"tools/list", R"({})", "-"},
      {"resources/subscribe", R"({})", "-"},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps the rows independent of their order.
    FakeLevels levels;
    EXPECT_EQ(answerText(c.method, c.params, levels), c.want) << c.method << " " << c.params;
  }
}

TEST(Library, LogLevelToolTellsTheLevelLastSet) {
  const std::string refused = error(
      -32602,
      "Invalid params: level must be one of debug, info, notice, warning, error, critical, alert, "
      "emergency");
  const char* call = R"({"name":"log-level"})";
  const std::string unset = result(
      R"({"content":[{"text":"log level: not set","type":"text"}],"structuredContent":{"level":null}})");
  const std::string emergency = result(
      R"({"content":[{"text":"log level: emergency","type":"text"}],"structuredContent":{"level":"emergency"}})");
  FakeLevels levels;
  EXPECT_EQ(answerText("tools/call", call, levels), unset);
  // A missing level, a wrong letter case and an unknown word are refused alike. The tool call
  // after the loop shows that none of them reached the store.
  for (const char* bad : {R"({})", R"({"level":"Debug"})", R"({"level":"verbose"})"}) {
    EXPECT_EQ(answerText("logging/setLevel", bad, levels), refused) << bad;
  }
  EXPECT_EQ(answerText("tools/call", call, levels), unset);
  EXPECT_EQ(answerText("logging/setLevel", R"({"level":"emergency"})", levels), result("{}"));
  EXPECT_EQ(answerText("tools/call", call, levels), emergency);
}

TEST(BlobRead, StreamedTextIsTheWholeMessage) {
  // 196608 bytes make one chunk of the writer: sizes around it cross a chunk's edge.
  for (std::size_t bytes : {0, 1, 2, 3, 196607, 196608, 196609, 2 * 196608 + 5}) {
    // Built whole here, by the same byte rule writeBlobRead follows, to serve as the reference.
    std::string pattern(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<char>(i % 256);
    base::JSONObject contents{
        {"blob", base::base64(pattern)}, {"mimeType", "x/y"}, {"uri", "sandbox://b"}};
    // The ordinary writer sets the expected text, which holds the member order and quoting that
    // writeBlobRead spells out by hand to it. The string id checks that the id is written as JSON,
    // quotes included.
    std::string want =
        messageJSON(resultMessage("r", base::JSONObject{{"contents", base::JSONArray{contents}}}));
    std::string streamed;
    bool ok = writeBlobRead("r", "sandbox://b", "x/y", bytes, [&](std::string_view piece) {
      streamed.append(piece);
      return true;
    });
    EXPECT_TRUE(ok);
    // Compared with == inside EXPECT_TRUE so that a failure prints the size and not two texts with
    // up to 524296 characters of base64.
    EXPECT_TRUE(streamed == want) << bytes << " bytes";
  }
}

TEST(BlobRead, HugeReadIsMadeOnlyAsFarAsItIsTaken) {
  auto reply = readResource(1, *base::parseJSON(R"({"uri":"sandbox://blob/huge"})"));
  // std::get below throws on the other alternative, so the test stops here if the reply is a plain
  // message.
  ASSERT_TRUE(std::holds_alternative<StreamedMessage>(reply));
  std::size_t pieces = 0, total = 0;
  bool ok = std::get<StreamedMessage>(reply)([&](std::string_view piece) {
    total += piece.size();
    // True for pieces 1 and 2 and false for the third, which is the sink's way to stop the writer.
    return ++pieces < 3;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(pieces, 3u);
  // The three pieces are the short head and two chunks of 262144 characters each: a little over
  // 524288, well under 1048576. A reply built whole would run to hundreds of millions.
  EXPECT_LT(total, std::size_t{1} << 20);
}

}  // namespace
}  // namespace nimbrel::sandbox
