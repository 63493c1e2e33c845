// A cpp-httplib server on 127.0.0.1 with an ephemeral port, running on its own thread and
// stopped and joined when it goes out of scope.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace nimbrel::support {

class HTTPServer {
 public:
  explicit HTTPServer(
      std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>());
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  ~HTTPServer() { stop(); }

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  // Call after the routes are set.
  void start();
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace nimbrel::support
