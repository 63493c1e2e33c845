// A scripted JSON-RPC gateway on 127.0.0.1 with an ephemeral port: answers each POST with the
// next scripted reply and records what it was sent.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace nimbrel::e2e {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of the header, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
};

class FakeGateway {
 public:
  FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // http://127.0.0.1:<port>/jsonrpc
  const std::string& url() const { return url_; }
  // Replies are used in order; a request beyond the script gets a 500 so the test sees it.
  void reply(FakeReply reply);
  // 200 with {"id":1,"jsonrpc":"2.0","result":<resultJSON>}.
  void replyResult(std::string_view resultJSON);
  std::vector<RecordedRequest> requests() const;

 private:
  std::string url_;
  mutable std::mutex mutex_;
  std::deque<FakeReply> script_;
  std::vector<RecordedRequest> requests_;
  support::HTTPServer server_;  // last: stopped before the members its handler uses
};

}  // namespace nimbrel::e2e
