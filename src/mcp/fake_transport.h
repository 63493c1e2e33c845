// An in-memory transport for the session's tests: no sockets, no processes.
#pragma once

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp/transport.h"

namespace nimbrel::mcp {

// Answers each message sent with the lines `script` returns for it ("@ID" is the message's id).
// Unless `modern`, it is a server of the initialize-based revisions: it answers the
// server/discover probe -32601 itself, without recording it.
class fakeTransport final : public transport {
 public:
  using script = std::function<std::vector<std::string>(const std::string& method, int index)>;
  // What a test reads back afterwards. The transport holds it by reference, so it has to outlive
  // the transport.
  struct record {
    std::vector<std::string> sent;
    std::vector<std::string> negotiated;
    int forgotten = 0;
    bool closed = false;
  };

  fakeTransport(script s, record& r, bool lost = false, bool modern = false)
      : script_(std::move(s)), r_(r), modern_(modern) {
    // Only arms the loss: lostSession() stays false until next() hands out a queued error.
    lostAfterFailure_ = lost;
  }

  base::Status send(const outgoingMessage& message, deadlineClock::time_point) override {
    // Leaves before the call counter as well, so a probe never shifts the indexes the script sees.
    // The probe must carry an id, which the reply repeats.
    if (!modern_ && message.method == "server/discover") {
      queue_.push_back(base::format(
          R"({"jsonrpc":"2.0","id":%d,"error":{"code":-32601,"message":"Method not found"}})",
          *message.id));
      return {};
    }
    r_.sent.push_back(message.text);
    if (!message.id) return {};  // responses and notifications need no answer
    // Counted per method from 0: the second tools/call gets index 1 while a first tools/list still
    // gets 0. Messages without an id returned above and are not counted.
    int index = calls_[message.method]++;
    std::string id = std::to_string(*message.id);
    // "@TOKEN": the request's progress token; "@NAME": its params' name.
    std::string token = "null";
    std::string name;
    if (auto sent = base::parseJSON(message.text); sent && sent->find("params") != nullptr) {
      const base::JSONValue& params = *sent->find("params");
      const base::JSONValue* meta = params.isObject() ? params.find("_meta") : nullptr;
      if (meta != nullptr && meta->find("progressToken") != nullptr) {
        // Inserted as JSON, so a string token brings its own quotes and a missing one stays null.
        // The name below goes in raw: a script line puts the quotes around @NAME itself.
        token = base::writeCompactJSON(*meta->find("progressToken"));
      }
      if (const std::string* n = params.isObject() ? params.findString("name") : nullptr) name = *n;
    }
    for (std::string line : script_(message.method, index)) {
      // "!text" fails with text; "!!text" too, as a broken stream (ECONNRESET).
      if (line.starts_with("!!")) {
        // Tested before the single "!", which would match these lines too: "!!gone" would then
        // fail with the text "!gone" and without ECONNRESET.
        queue_.push_back(base::Error(line.substr(2), ECONNRESET));
        continue;
      }
      if (line.starts_with("!")) {
        queue_.push_back(base::Error(line.substr(1)));
        continue;
      }
      for (const auto& [from, to] : {std::pair<std::string, const std::string&>{"@ID", id},
                                     {"@TOKEN", token},
                                     {"@NAME", name}}) {
        // Searches again after each replacement, so a line may use a placeholder several times:
        // with id 7, "@ID @ID" becomes "7 7".
        for (auto at = line.find(from); at != std::string::npos; at = line.find(from)) {
          line.replace(at, from.size(), to);
        }
      }
      queue_.push_back(line);
    }
    return {};
  }
  base::Result<incomingMessage> next(deadlineClock::time_point) override {
    // Fails at once instead of waiting for the deadline, and does not mark the session lost.
    if (queue_.empty()) return base::fail("fake: nothing more");
    auto item = std::move(queue_.front());
    queue_.pop_front();
    if (auto* error = std::get_if<base::Error>(&item)) {
      lost_ = lostAfterFailure_;
      return std::unexpected(*error);
    }
    auto parsed = base::parseJSON(std::get<std::string>(item), {.keepNumberText = true});
    return incomingMessage{std::make_shared<const base::JSONValue>(std::move(*parsed)), {}};
  }
  void close() override { r_.closed = true; }
  const std::string& peer() const override { return name_; }
  std::string_view kind() const override { return "stdio"; }
  bool hearsNotifications() const override { return true; }
  void negotiated(std::string_view version) override { r_.negotiated.emplace_back(version); }
  // Ignores which error is asked about: true from a delivered failure until forget(), if the
  // constructor was given `lost`.
  bool lostSession(const base::Error&) const override { return lost_; }
  void forget() override {
    ++r_.forgotten;
    lost_ = false;
  }

 private:
  script script_;
  record& r_;
  std::string name_ = "fake";
  // Replies and failures share one queue, so a failure surfaces from next(), not send(), and only
  // after the lines queued before it.
  std::deque<std::variant<std::string, base::Error>> queue_;
  std::map<std::string, int> calls_;
  bool lost_ = false;
  bool lostAfterFailure_ = false;
  bool modern_ = false;
};

}  // namespace nimbrel::mcp
