#include "mcp_event_store.h"

#include <gtest/gtest.h>

namespace nimbrel::sandbox {
namespace {

std::vector<std::string> ids(const std::vector<StoredEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// A cut stream as the endpoint stores it: priming event, three notes, the answer; three sent.
class CutStream : public ::testing::Test {
 protected:
  void SetUp() override { store.open("s1", {"", "n1", "n2", "n3", "answer"}, 3); }
  EventStore store;
};

TEST_F(CutStream, ReplaysWhatFollowsTheNamedEventOnItsStream) {
  struct Case {
    const char* lastEventID;
    std::vector<std::string> sent;
    std::vector<std::string> unsent;
  } cases[] = {
      {"1-2", {}, {"1-3", "1-4"}},  // the last event before the cut: only what was held back
      {"1-0", {"1-1", "1-2"}, {"1-3", "1-4"}},  // an earlier one: the sent events again too
      {"1-3", {}, {"1-4"}},                     // an event only a replay carried
      {"1-4", {}, {}},                          // the answer itself: nothing is left
  };
  for (const auto& c : cases) {
    auto replay = store.after("s1", c.lastEventID);
    ASSERT_TRUE(replay) << c.lastEventID;
    EXPECT_EQ(replay->stream, "1");
    EXPECT_EQ(ids(replay->sent), c.sent) << c.lastEventID;
    EXPECT_EQ(ids(replay->unsent), c.unsent) << c.lastEventID;
  }
  EXPECT_EQ(store.after("s1", "1-0")->unsent.back().data, "answer");
}

TEST_F(CutStream, RefusesIDsItNeverHandedOutToTheSession) {
  store.open("s2", {"", "other"}, 1);
  for (const char* id : {"", "0", "1", "1-", "1-5", "2-0", "-1", "1-0 ", "01-0"}) {
    EXPECT_FALSE(store.after("s1", id)) << id;
  }
  EXPECT_FALSE(store.after("s3", "1-0"));  // unknown session
  // Stream numbers count per session: s2's "1-1" is its own event, not s1's.
  EXPECT_EQ(ids(store.after("s2", "1-0")->unsent), std::vector<std::string>{"1-1"});
  store.forget("s1");
  EXPECT_FALSE(store.after("s1", "1-0"));
  EXPECT_TRUE(store.after("s2", "1-0"));
}

TEST_F(CutStream, StreamsOfASessionStayApart) {
  OpenedStream second = store.open("s1", {"", "m1", "reply"}, 2);
  EXPECT_EQ(second.name, "2");
  EXPECT_EQ(ids(second.events), (std::vector<std::string>{"2-0", "2-1", "2-2"}));
  auto replay = store.after("s1", "2-1");
  ASSERT_TRUE(replay);
  EXPECT_EQ(ids(replay->unsent), std::vector<std::string>{"2-2"});
  EXPECT_EQ(ids(store.after("s1", "1-2")->unsent), (std::vector<std::string>{"1-3", "1-4"}));
}

TEST_F(CutStream, CutTimeIsTheLatestCutOfThatStream) {
  store.open("s1", {"", "x"}, 1);
  EXPECT_FALSE(store.after("s1", "1-2")->cutAt);  // a client back before the cut
  auto first = EventStore::Clock::now();
  store.markCut("s1", "1", first);
  store.markCut("s1", "1", first + std::chrono::seconds(2));
  EXPECT_EQ(store.after("s1", "1-2")->cutAt, first + std::chrono::seconds(2));
  EXPECT_FALSE(store.after("s1", "2-0")->cutAt);
}

}  // namespace
}  // namespace nimbrel::sandbox
