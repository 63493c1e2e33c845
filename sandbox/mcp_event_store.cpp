/*
 * Keeps each session's streams in memory, with one mutex held through every call. A stream gets
 * all its events when it is opened and they stay as they are; a cut only adds a time, and a replay
 * copies out what follows a given event.
 */
#include "mcp_event_store.h"

#include <algorithm>

namespace nimbrel::sandbox {

OpenedStream EventStore::open(const std::string& session, std::vector<std::string> data,
                              std::size_t sent) {
  std::lock_guard lock(mutex_);
  Session& s = sessions_[session];
  // Names are plain numbers from 1, so the first dash in an event id ends the stream name: "1-2"
  // is index 2 of stream "1".
  std::string name = std::to_string(s.nextStream++);
  Stream& stream = s.streams[name];
  for (std::size_t i = 0; i < data.size(); ++i) {
    stream.events.push_back({name + "-" + std::to_string(i), std::move(data[i])});
  }
  // Clamped so that asking for 9 of 5 events counts 5 as sent.
  stream.sent = std::min(sent, stream.events.size());
  return {name, stream.events};
}

void EventStore::markCut(const std::string& session, const std::string& stream,
                         Clock::time_point at) {
  std::lock_guard lock(mutex_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return;
  auto it = s->second.streams.find(stream);
  if (it != s->second.streams.end()) it->second.cutAt = at;
}

std::optional<Replay> EventStore::after(const std::string& session,
                                        const std::string& lastEventID) const {
  std::lock_guard lock(mutex_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return std::nullopt;
  // The id names its stream, but only an id the stream really holds counts.
  auto dash = lastEventID.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto it = s->second.streams.find(lastEventID.substr(0, dash));
  if (it == s->second.streams.end()) return std::nullopt;
  const Stream& stream = it->second;
  auto named = std::find_if(stream.events.begin(), stream.events.end(),
                            [&](const StoredEvent& e) { return e.id == lastEventID; });
  if (named == stream.events.end()) return std::nullopt;
  Replay replay{.stream = it->first, .cutAt = stream.cutAt};
  for (auto e = named + 1; e != stream.events.end(); ++e) {
    // The index counts from the stream's start, not from the named event: with 3 sent, a replay
    // after "1-0" puts 1 and 2 in sent, 3 and 4 in unsent.
    auto index = static_cast<std::size_t>(e - stream.events.begin());
    (index < stream.sent ? replay.sent : replay.unsent).push_back(*e);
  }
  return replay;
}

void EventStore::forget(const std::string& session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
}

}  // namespace nimbrel::sandbox
