/*
 * Plays the remote server for tests: replies are queued in advance, and each POST, whatever its
 * path, is recorded and answered with the oldest one left. The handler and the test's own calls
 * share both lists under one mutex.
 */
#include "fake_gateway.h"

#include "base/text.h"
#include "httplib.h"

namespace nimbrel::e2e {

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalsIgnoreCaseASCII(key, name)) return value;
  }
  return "";
}

FakeGateway::FakeGateway() {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
    // Recording and taking a reply under one lock keeps the nth request paired with the nth reply.
    // A request beyond the script is still recorded, then gets a 500.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(recorded));
    if (script_.empty()) {
      res.status = 500;
      res.set_content("no scripted reply left", "text/plain");
      return;
    }
    FakeReply next = std::move(script_.front());
    script_.pop_front();
    res.status = next.status;
    res.set_content(next.body, next.contentType.c_str());
  });
  server_.start();
  url_ = server_.url("/jsonrpc");
}

void FakeGateway::reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

// The text is spliced in unescaped, so it must be valid JSON; the id is fixed at 1.
void FakeGateway::replyResult(std::string_view resultJSON) {
  reply({200, R"({"id":1,"jsonrpc":"2.0","result":)" + std::string(resultJSON) + "}"});
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace nimbrel::e2e
