// The endpoint event of the older HTTP+SSE transport: arbitrary stream bytes, each endpoint
// event resolved against a stream URL the first byte picks. What is accepted must be a URL of
// the stream's own origin.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/request_target.h"
#include "mcp/event_stream.h"
#include "mcp/sse_endpoint.h"

namespace {

constexpr std::string_view kStreamURLs[] = {
    "http://127.0.0.1:8080/sse",
    "https://mcp.example/a/b/sse?key=1",
    "http://[::1]:3000/",
    "http://h",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::string_view streamURL =
      kStreamURLs[static_cast<unsigned char>(input.front()) % std::size(kStreamURLs)];
  input.remove_prefix(1);
  auto stream = nimbrel::http::parseRequestTarget(streamURL);
  if (!stream) __builtin_trap();
  nimbrel::mcp::eventStreamReader reader(4096);
  std::vector<nimbrel::mcp::serverSentEvent> events;
  if (!reader.feed(input, events)) return 0;
  for (const auto& event : events) {
    if (event.type != "endpoint") continue;
    auto endpoint = nimbrel::mcp::resolveSSEEndpoint(streamURL, event.data);
    if (!endpoint) continue;
    auto target = nimbrel::http::parseRequestTarget(*endpoint);
    if (!target || !nimbrel::http::sameOrigin(*stream, *target)) __builtin_trap();
  }
  return 0;
}
