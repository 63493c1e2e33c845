/*
 * Turns JSON objects into newline-ended frames on a socket and back again. next() drives the
 * reading: it alternates between buffered(), which cuts one line from pending_ and checks it, and
 * fill(), which appends what the socket holds, and sleeps in waitFor() in between. pending_,
 * scanned_ and closed_ carry the state from one round to the next. writeKeptFrame() is the sending
 * side, and the remaining functions translate server identities and errors to and from the members
 * that a frame carries.
 */
#include "mcp/kept_frames.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel::mcp {
namespace {

using clock = std::chrono::steady_clock;

// Waits for `events` on fd until the deadline; a noted signal fails with EINTR.
base::Status waitFor(int fd, short events, clock::time_point deadline) {
  // Success does not promise that fd is ready: both callers try the socket again and look at the
  // clock themselves.
  if (!base::waitReady(fd, events, deadline)) {
    return std::unexpected(base::interruptedWhile("waiting for the kept session"));
  }
  return {};
}

}  // namespace

base::JSONValue keptFrame(std::string_view type, base::JSONObject members) {
  // Set after the caller's members are in, so a "v" or "type" among those is overwritten.
  members["v"] = base::jsonInteger(kKeptProtocolVersion);
  members["type"] = std::string(type);
  return members;
}

base::Result<std::optional<base::JSONValue>> keptFrameReader::buffered() {
  // The search resumes where the last one stopped, so a long line that arrives in many pieces is
  // not searched from its start each time.
  auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    if (pending_.size() > kMaxKeptFrame) {
      return base::fail("kept-session message longer than %d bytes", kMaxKeptFrame);
    }
    return std::optional<base::JSONValue>();
  }
  // A line with its end in sight can be too long as well, since fill() may read somewhat past the
  // limit. The line end does not count: 16777216 bytes before it pass, 16777217 do not.
  if (end > kMaxKeptFrame) {
    return base::fail("kept-session message longer than %d bytes", kMaxKeptFrame);
  }
  std::string line = pending_.substr(0, end);
  // The line is consumed before it is judged. What follows it may already hold another frame, so
  // the next search starts at 0.
  pending_.erase(0, end + 1);
  scanned_ = 0;
  // Numbers keep their text: tool arguments pass through exactly as typed.
  auto parsed = base::parseJSON(line, {.keepNumberText = true});
  if (!parsed) return base::fail("kept-session message is not JSON: %w", parsed.error());
  const base::JSONValue& frame = parsed->resolved();
  const base::JSONValue* version = frame.isObject() ? frame.find("v") : nullptr;
  // The shape is checked before the version: {"v":2} without a type is "not a frame", not another
  // version.
  if (version == nullptr || !frame.findString("type")) {
    return base::fail("kept-session message is not a frame");
  }
  if (!version->isNumber() || version->asNumber() != kKeptProtocolVersion) {
    return base::fail("kept-session protocol version %v is not %d", *version, kKeptProtocolVersion);
  }
  return std::optional<base::JSONValue>(frame);
}

void keptFrameReader::fill() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      // Bounds the memory that a peer can take up by never ending its line; unread bytes stay in
      // the socket.
      if (pending_.size() > kMaxKeptFrame + sizeof buf) return;  // buffered() refuses it
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now (EAGAIN), or the peer has closed or failed.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
    return;
  }
}

base::Result<base::JSONValue> keptFrameReader::next(clock::time_point deadline) {
  for (;;) {
    // Received frames go first, so one that came in just before the peer closed or the deadline
    // passed is still handed out.
    auto frame = buffered();
    if (!frame) return std::unexpected(frame.error());
    if (*frame) return std::move(**frame);
    if (closed_) return base::fail("the kept session's keeper closed the connection");
    if (clock::now() >= deadline) {
      return std::unexpected(base::Error("no answer from the kept session in time", ETIMEDOUT));
    }
    if (auto waited = waitFor(fd_, POLLIN, deadline); !waited) {
      return std::unexpected(waited.error());
    }
    fill();
  }
}

base::JSONValue toJSON(const serverIdentity& server) {
  return base::JSONObject{{"capabilities", server.capabilities},
                          {"instructions", server.instructions},
                          {"name", server.name},
                          {"protocol_version", server.protocolVersion},
                          {"title", server.title},
                          {"transport", server.transport},
                          {"version", server.version}};
}

serverIdentity serverIdentityFromJSON(const base::JSONValue& value) {
  serverIdentity out;
  // A missing member, or a value that is no object, gives an empty string: a partial identity is
  // not an error.
  auto text = [&](const char* name) {
    const std::string* s = value.isObject() ? value.findString(name) : nullptr;
    return s ? *s : std::string();
  };
  out.name = text("name");
  out.title = text("title");
  out.version = text("version");
  out.instructions = text("instructions");
  out.protocolVersion = text("protocol_version");
  out.transport = text("transport");
  const base::JSONValue* capabilities = value.isObject() ? value.find("capabilities") : nullptr;
  // Whoever uses the result can count on an object here, even when the member is absent or of
  // another type.
  out.capabilities = capabilities && capabilities->isObject() ? *capabilities
                                                              : base::JSONValue(base::JSONObject{});
  return out;
}

base::JSONValue failureFrame(const base::Error& error) {
  return keptFrame("failure", {{"errno", base::jsonInteger(error.sysErrno())},
                               {"message", error.message()},
                               {"peer_code", base::jsonInteger(error.peerCode())}});
}

base::Error errorFromFailureFrame(const base::JSONValue& frame) {
  const std::string* message = frame.findString("message");
  // A code that is missing or not a number counts as 0, so a frame with only a message still makes
  // an error.
  auto number = [&](const char* name) {
    const base::JSONValue* n = frame.find(name);
    return n != nullptr && n->isNumber() ? static_cast<long>(n->asNumber()) : 0L;
  };
  return base::Error(message ? *message : "the kept session failed without saying why",
                     static_cast<int>(number("errno")))
      .withPeerCode(number("peer_code"));
}

base::Status writeKeptFrame(int fd, const base::JSONValue& frame, clock::time_point deadline) {
  // Compact JSON escapes line breaks inside strings, so the one added here can only mean the end
  // of the frame.
  std::string text = base::writeCompactJSON(frame) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE. A send may take only
    // part of the text; the loop goes on with the rest.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline is looked at only when the socket is full. After a timeout part of the frame
      // may already be out, so a new frame on this connection would run into it.
      if (clock::now() >= deadline) {
        return std::unexpected(base::Error("kept session write timed out", ETIMEDOUT));
      }
      if (auto waited = waitFor(fd, POLLOUT, deadline); !waited) return waited;
      continue;
    }
    return std::unexpected(base::systemError("send", "kept session", errno));
  }
  return {};
}

}  // namespace nimbrel::mcp
