#include "mcp/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::mcp {

void PrintTo(const serverSentEvent& e, std::ostream* os) {
  *os << "{type=" << testing::PrintToString(e.type) << " data=" << testing::PrintToString(e.data)
      << " id=" << testing::PrintToString(e.id) << "}";
}

namespace {

struct eventCase {
  const char* name;
  std::string stream;
  std::vector<serverSentEvent> want;
};

const std::vector<eventCase>& cases() {
  using namespace std::string_literals;
  static const std::vector<eventCase> all = {
      {"lf", "data: a\n\n", {{"message", "a", ""}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a", ""}, {"message", "b", ""}}},
      // A lone CR ends a line too; CR then LF must not count as two line ends.
      {"cr", "data: a\r\rdata: b\r\r", {{"message", "a", ""}, {"message", "b", ""}}},
      {"mixed ends", "data: a\r\ndata: b\rdata: c\n\n", {{"message", "a\nb\nc", ""}}},
      {"multi-line data joined with lf",
       "data: {\"a\":\ndata: 1}\n\n",
       {{"message", "{\"a\":\n1}", ""}}},
      {"only one leading space dropped",
       "data:  two\ndata:none\n\n",
       {{"message", " two\nnone", ""}}},
      {"comments ignored", ": hello\ndata: a\n: between\n\n: tail\n\n", {{"message", "a", ""}}},
      {"event type, reset after dispatch",
       "event: note\ndata: a\n\ndata: b\n\n",
       {{"note", "a", ""}, {"message", "b", ""}}},
      // "data" with no colon is a data line with an empty value.
      {"field without colon", "data\ndata\n\n", {{"message", "\n", ""}}},
      {"field without colon, value-less event", "event\ndata: x\n\n", {{"message", "x", ""}}},
      {"unknown fields ignored", "foo: bar\ndata: a\n\n", {{"message", "a", ""}}},
      // The id stays with later events until changed; an empty id clears it.
      {"id carries over",
       "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
      {"id with nul ignored", "id: 1\n\nid: a\0b\ndata: x\n\n"s, {{"message", "x", "1"}}},
      // Priming event: an id and an empty data line still dispatches, with empty data.
      {"empty data dispatched",
       "id: p\ndata:\n\ndata: a\n\n",
       {{"message", "", "p"}, {"message", "a", "p"}}},
      {"blank lines alone dispatch nothing", "\n\n\r\n: c\n\n", {}},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"message", "a", ""}}},
      {"byte-order mark only at the start",
       "data: \xEF\xBB\xBF\n\n",
       {{"message", "\xEF\xBB\xBF", ""}}},
      {"final event without blank line discarded", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
      {"final line without end discarded", "data: a\n\ndata: b", {{"message", "a", ""}}},
      {"bytes beyond ASCII kept", "data: \xC3\xA9\xFF\n\n", {{"message", "\xC3\xA9\xFF", ""}}},
  };
  return all;
}

std::vector<serverSentEvent> readAll(const std::vector<std::string_view>& pieces) {
  eventStreamReader reader;
  std::vector<serverSentEvent> events;
  for (std::string_view piece : pieces) {
    auto status = reader.feed(piece, events);
    EXPECT_TRUE(status) << status.error().message();
  }
  return events;
}

TEST(EventStreamReader, Cases) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll({c.stream}), c.want);
  }
}

// Servers send several events in one read and one event across many reads.
TEST(EventStreamReader, SplitAtEveryPosition) {
  for (const auto& c : cases()) {
    std::string_view s = c.stream;
    for (std::size_t at = 0; at <= s.size(); ++at) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(at));
      EXPECT_EQ(readAll({s.substr(0, at), s.substr(at)}), c.want);
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    SCOPED_TRACE(std::string(c.name) + " byte by byte");
    EXPECT_EQ(readAll(bytes), c.want);
  }
}

TEST(EventStreamReader, Retry) {
  struct {
    std::string stream;
    std::optional<long long> want;
  } rows[] = {
      {"retry: 1500\n\n", 1500},
      {"retry: 1500\nretry: x1\n\n", 1500},  // an invalid value leaves the last valid one
      {"retry: -1\n\n", std::nullopt},
      {"retry:\n\n", std::nullopt},
  };
  for (const auto& row : rows) {
    eventStreamReader reader;
    std::vector<serverSentEvent> events;
    ASSERT_TRUE(reader.feed(row.stream, events));
    EXPECT_EQ(reader.retry(), row.want) << row.stream;
  }
}

// A line or event that never ends must not grow without bound.
TEST(EventStreamReader, OversizedEventFails) {
  const std::string line(100, 'x');
  struct {
    const char* name;
    std::vector<std::string> pieces;
  } rows[] = {
      {"one endless line over many reads", {"data: ", line, line}},
      {"many data lines in one event", {"data: " + line + "\ndata: " + line + "\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    eventStreamReader reader(150);
    std::vector<serverSentEvent> events;
    base::Status status;
    for (const auto& piece : row.pieces) {
      status = reader.feed(piece, events);
      if (!status) break;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "event stream: an event exceeds the limit of 150 bytes");
  }
  // Many small events add up to far more than the limit and are fine.
  eventStreamReader reader(150);
  std::vector<serverSentEvent> events;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(reader.feed("data: " + line + "\n\n", events));
  EXPECT_EQ(events.size(), 100u);
}

}  // namespace
}  // namespace nimbrel::mcp
