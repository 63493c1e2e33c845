// The events of the streams the sandbox cut short, per session, so that a GET with
// Last-Event-ID can replay what came after that event on that stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::sandbox {

struct StoredEvent {
  std::string id;
  std::string data;  // one message's JSON; empty for a priming event
};

struct OpenedStream {
  std::string name;
  std::vector<StoredEvent> events;
};

struct Replay {
  std::string stream;
  std::vector<StoredEvent> sent;    // after the named event, sent before the cut
  std::vector<StoredEvent> unsent;  // held back by the cut (the answer is the last)
  std::optional<std::chrono::steady_clock::time_point> cutAt;
};

class EventStore {
 public:
  using Clock = std::chrono::steady_clock;

  // A new stream of `session` holding one event per `data`, ids "<stream>-<index>"; the first
  // `sent` of them go out before the cut.
  OpenedStream open(const std::string& session, std::vector<std::string> data, std::size_t sent);
  void markCut(const std::string& session, const std::string& stream, Clock::time_point at);
  // What follows `lastEventID` on its stream; nullopt when no stream of the session has it.
  std::optional<Replay> after(const std::string& session, const std::string& lastEventID) const;
  void forget(const std::string& session);

 private:
  struct Stream {
    std::vector<StoredEvent> events;
    std::size_t sent = 0;
    std::optional<Clock::time_point> cutAt;
  };
  struct Session {
    long nextStream = 1;
    std::map<std::string, Stream> streams;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
};

}  // namespace nimbrel::sandbox
