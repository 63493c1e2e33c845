#include "support/http_server.h"

#include <stdexcept>

#include "support/polling.h"

namespace nimbrel::support {

HTTPServer::HTTPServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}

void HTTPServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost, so wait until it does.
  if (!waitUntil([this] { return server_->is_running(); })) throw std::runtime_error("not started");
}

void HTTPServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace nimbrel::support
