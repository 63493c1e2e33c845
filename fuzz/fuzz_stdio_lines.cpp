// The stdio line splitter on arbitrary bytes, fed in pieces whose sizes come from the input,
// checked against a plain split of the whole input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/stdio_line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) return 0;
  // The first byte picks the piece size, so splits land everywhere; the second the cap.
  std::size_t step = static_cast<unsigned char>(input[0]) % 17 + 1;
  std::size_t maxLine = static_cast<unsigned char>(input[1]) % 64;
  input.remove_prefix(2);

  // What the pieces must add up to: the whole lines up to the first one past the cap.
  std::vector<std::string> expected;
  bool tooLong = false;
  std::string_view rest = input;
  for (std::size_t end; !tooLong && (end = rest.find('\n')) != std::string_view::npos;) {
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.size() > maxLine) {
      tooLong = true;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    expected.emplace_back(line);
  }
  if (!tooLong && rest.size() > maxLine) tooLong = true;

  nimbrel::mcp::lineSplitter lines(maxLine);
  std::vector<std::string> got;
  bool failed = false;
  while (!input.empty() && !failed) {
    std::string_view piece = input.substr(0, step);
    input.remove_prefix(piece.size());
    lines.feed(piece);
    for (;;) {
      auto line = lines.next();
      if (!line) {
        failed = true;
        break;
      }
      if (!*line) break;
      got.push_back(std::move(**line));
    }
  }
  if (got != expected || failed != tooLong) __builtin_trap();
  if (!failed && lines.unfinished() != rest) __builtin_trap();
  return 0;
}
