// A kept session's frames as a peer may send them: arbitrary bytes through a real socket. Every
// frame handed on is an object of this protocol's version with a type; anything else is an error,
// never a crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "mcp/kept_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  // Small inputs fit the socket's buffer whole, so the writer never waits.
  if (size > 64 * 1024) size = 64 * 1024;
  (void)::send(ends[1], data, size, MSG_NOSIGNAL);
  ::close(ends[1]);
  nimbrel::mcp::keptFrameReader reader(ends[0]);
  reader.fill();
  for (;;) {
    auto frame = reader.buffered();
    if (!frame || !*frame) break;
    const nimbrel::base::JSONValue& value = **frame;
    const nimbrel::base::JSONValue* version = value.find("v");
    if (!value.isObject() || value.findString("type") == nullptr || version == nullptr ||
        !version->isNumber() || version->asNumber() != nimbrel::mcp::kKeptProtocolVersion) {
      __builtin_trap();
    }
  }
  ::close(ends[0]);
  return 0;
}
