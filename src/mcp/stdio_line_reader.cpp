/*
 * Cuts a byte stream into lines held in one buffer, with offsets marking what was taken and what
 * was searched. feed() appends and enforces the cap on the unfinished line; next() hands out whole
 * lines and reports an overflow only once those before it are taken.
 */
#include "mcp/stdio_line_reader.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace nimbrel::mcp {
namespace {

// Whole mebibytes are shown as such: 4194304 gives "4 MiB", while 1000 gives "1000 bytes".
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (bytes >= mib && bytes % mib == 0) return base::format("%d MiB", bytes / mib);
  return base::format("%d bytes", bytes);
}

}  // namespace

base::Error lineSplitter::tooLong() const {
  return base::errorf("line longer than %s", sizeText(maxLine_));
}

void lineSplitter::feed(std::string_view bytes) {
  if (failed_ || overflow_ || bytes.empty()) return;
  if (const void* last = ::memrchr(bytes.data(), '\n', bytes.size())) {
    // Worked out before the append, while the buffer's size is still the offset of the new bytes:
    // "ab" held and "c\nde" fed gives 2 + 1 + 1 = 4, the index of "d".
    tail_ = buffer_.size() +
            static_cast<std::size_t>(static_cast<const char*>(last) - bytes.data()) + 1;
  }
  buffer_.append(bytes);
  if (buffer_.size() - tail_ > maxLine_) {
    overflow_ = true;
    buffer_.resize(tail_);
    // next() may have searched into the part just cut off, and scanned_ must not point past the
    // buffer's end.
    scanned_ = std::min(scanned_, tail_);
  }
}

base::Result<std::optional<std::string>> lineSplitter::next() {
  if (failed_) return std::unexpected(tooLong());
  const char* data = buffer_.data();
  const void* found = scanned_ < buffer_.size()
                          ? std::memchr(data + scanned_, '\n', buffer_.size() - scanned_)
                          : nullptr;
  if (found == nullptr) {
    // The next call searches only new bytes, so a long line arriving in pieces is not searched
    // again from its start.
    scanned_ = buffer_.size();
    if (overflow_) {
      failed_ = true;
      buffer_ = std::string();
      return std::unexpected(tooLong());
    }
    // Only the unfinished line moves down, and only once after the lines before it were
    // taken, so a long exchange of small lines never grows the buffer.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      tail_ -= start_;
      start_ = 0;
    }
    return std::nullopt;
  }
  std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
  // feed() measures only the unfinished line, so a long line that arrives with its line feed is
  // caught here. A "\r" counts: with a cap of 4, "abcd\r\n" fails.
  if (end - start_ > maxLine_) {
    failed_ = true;
    buffer_ = std::string();
    return std::unexpected(tooLong());
  }
  std::string line;
  if (start_ == 0 && end + 1 == buffer_.size()) {
    // The whole buffer is one line, as with a large message: handed over, not copied.
    line = std::move(buffer_);
    line.pop_back();
    // A moved-from string has unspecified contents, so it is emptied before the offsets return to
    // 0.
    buffer_.clear();
    start_ = scanned_ = tail_ = 0;
  } else {
    line.assign(data + start_, end - start_);
    start_ = scanned_ = end + 1;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = scanned_ = tail_ = 0;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string_view lineSplitter::unfinished() const {
  return std::string_view(buffer_).substr(std::max(start_, tail_));
}

}  // namespace nimbrel::mcp
