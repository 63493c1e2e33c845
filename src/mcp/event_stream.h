// Incremental reader of the event-stream format (HTML "server-sent events"): fed the reply
// body in whatever pieces the network delivers, it hands out each complete event.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::mcp {

struct serverSentEvent {
  std::string type = "message";
  std::string data;  // data lines joined with LF
  std::string id;    // the last event id seen so far in the stream

  bool operator==(const serverSentEvent&) const = default;
};

class eventStreamReader {
 public:
  // An unfinished line or event larger than `maxPendingBytes` fails the stream.
  explicit eventStreamReader(std::size_t maxPendingBytes = std::size_t{256} << 20)
      : maxPending_(maxPendingBytes) {}

  // Appends every event completed by `bytes` to `events`.
  base::Status feed(std::string_view bytes, std::vector<serverSentEvent>& events);
  // The last valid retry field, in milliseconds.
  std::optional<long long> retry() const { return retry_; }
  // The last id field, even of an event that carried no data ("" when none).
  const std::string& lastEventID() const { return lastID_; }

 private:
  void takeLine(std::string_view line, std::vector<serverSentEvent>& events);

  std::size_t maxPending_;
  std::string line_;  // the current line so far, without its end
  bool afterCR_ = false;
  bool started_ = false;  // past a possible byte-order mark
  std::string type_;
  std::string data_;
  bool hasData_ = false;
  std::string lastID_;
  std::optional<long long> retry_;
};

}  // namespace nimbrel::mcp
