/*
 * Turns the pieces of a stream into events. feed cuts the bytes into lines, and takeLine gathers
 * their fields until a blank line hands the event out. What is unfinished stays in the reader
 * between calls, so one reader serves one stream, fed in order.
 */
#include "mcp/event_stream.h"

#include <cstring>

#include "base/format.h"

namespace nimbrel::mcp {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Status eventStreamReader::feed(std::string_view bytes, std::vector<serverSentEvent>& events) {
  if (!started_) {
    // The mark may itself arrive split across reads.
    std::string_view seen = line_;
    std::size_t need = kByteOrderMark.size() - seen.size();
    std::string_view more = bytes.substr(0, need);
    // `line_` holds a partial mark: with EF read before and BB BF now, two bytes leave `bytes`. If
    // the start proves not to be the mark, `line_` stays as the beginning of the first line.
    std::string head = std::string(seen) + std::string(more);
    if (kByteOrderMark.starts_with(head)) {
      if (head.size() < kByteOrderMark.size()) {
        line_ = std::move(head);
        return {};
      }
      line_.clear();
      bytes.remove_prefix(more.size());
    }
    started_ = true;
  }
  while (!bytes.empty()) {
    // The LF of a CRLF may come in the next read, so the flag outlives the call.
    if (afterCR_) {
      afterCR_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      // Compares with the room left: at a limit of 150 with 106 bytes held, 44 more fit. The min
      // keeps the unsigned subtraction from wrapping.
      if (bytes.size() > maxPending_ - std::min(maxPending_, line_.size() + data_.size())) {
        return base::fail("event stream: an event exceeds the limit of %d bytes", maxPending_);
      }
      line_.append(bytes);
      return {};
    }
    afterCR_ = bytes[end] == '\r';
    // A line wholly inside this read is used in place, without a copy.
    if (line_.empty()) {
      takeLine(bytes.substr(0, end), events);
    } else {
      line_.append(bytes.substr(0, end));
      std::string line = std::move(line_);
      line_.clear();
      takeLine(line, events);
    }
    bytes.remove_prefix(end + 1);
    if (data_.size() > maxPending_) {
      return base::fail("event stream: an event exceeds the limit of %d bytes", maxPending_);
    }
  }
  return {};
}

void eventStreamReader::takeLine(std::string_view line, std::vector<serverSentEvent>& events) {
  if (line.empty()) {
    if (hasData_) {
      // Every data line added a line feed; the last one is not part of the data.
      data_.pop_back();
      serverSentEvent event;
      if (!type_.empty()) event.type = std::move(type_);
      event.data = std::move(data_);
      event.id = lastID_;
      events.push_back(std::move(event));
    }
    // Reset even when no data came, so that an `event` line does not reach the next event;
    // `lastID_` stays.
    type_.clear();
    data_.clear();
    hasData_ = false;
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    hasData_ = true;
  } else if (field == "event") {
    type_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastID_ = value;
  } else if (field == "retry") {
    // Any 18 digits fit a long long, so stoll cannot go out of range.
    if (allDigits(value) && value.size() <= 18) retry_ = std::stoll(std::string(value));
  }
}

}  // namespace nimbrel::mcp
