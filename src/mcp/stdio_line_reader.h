// Cutting the bytes a stdio MCP server writes into lines, with a cap on a line's length; kept
// apart from the pipes so that it can be tested and fuzzed on bytes alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::mcp {

class lineSplitter {
 public:
  explicit lineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}

  // Takes the next bytes of the stream. An unfinished line past the cap is dropped at once, so
  // a stream without line feeds never holds more than the cap.
  void feed(std::string_view bytes);
  // The next whole line without its "\n" and one "\r" before it; nullopt until one has
  // arrived. After the lines before it, a line longer than the cap (finished or not) fails,
  // and so does every call from then on.
  base::Result<std::optional<std::string>> next();
  // The bytes of a line still waiting for its line feed.
  std::string_view unfinished() const;

 private:
  base::Error tooLong() const;

  std::size_t maxLine_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no line feed in [start_, scanned_)
  std::size_t tail_ = 0;     // where the unfinished last line begins
  bool overflow_ = false;    // the unfinished line passed the cap
  bool failed_ = false;
};

}  // namespace nimbrel::mcp
