// The event-stream reader on arbitrary bytes, fed in pieces whose sizes come from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mcp/event_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  // The first byte picks the piece size, so splits land everywhere.
  std::size_t step = static_cast<unsigned char>(input.front()) % 17 + 1;
  input.remove_prefix(1);
  nimbrel::mcp::eventStreamReader reader(4096);
  std::vector<nimbrel::mcp::serverSentEvent> events;
  while (!input.empty()) {
    std::string_view piece = input.substr(0, step);
    input.remove_prefix(piece.size());
    if (!reader.feed(piece, events)) break;
    for (const auto& event : events) {
      if (event.data.size() > 4096) __builtin_trap();
    }
    events.clear();
  }
  return 0;
}
