#include "fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "harness.h"
#include "httplib.h"

namespace nimbrel::e2e {

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return "";
}

FakeGateway::FakeGateway() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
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
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake gateway could not bind");
  url_ = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
  // The socket already listens, so clients may connect before the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeGateway::~FakeGateway() {
  // stop() is a no-op until the accept loop has started.
  waitUntil([this] { return server_->is_running(); });
  server_->stop();
  thread_.join();
}

void FakeGateway::reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeGateway::replyResult(std::string_view resultJSON) {
  reply({200, R"({"id":1,"jsonrpc":"2.0","result":)" + std::string(resultJSON) + "}"});
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string closedPortURL() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/jsonrpc";
}

}  // namespace nimbrel::e2e
