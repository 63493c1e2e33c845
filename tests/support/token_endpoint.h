// A token endpoint on 127.0.0.1 for the token-request tests: records every request and
// answers with a scripted reply.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/http_server.h"

namespace nimbrel::support {

// The route handler runs on the server's threads while the test scripts replies and reads the
// records, so mu_ guards all they share. Bodies and authorization values grow together, one entry
// per POST at the same index; the content type is only the latest.
class fakeTokenEndpoint {
 public:
  fakeTokenEndpoint() {
    env_.clearNetworkVariables();
    server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      // A missing header gives "", which still adds an entry and keeps the indexes matched.
      authorization_.push_back(req.get_header_value("Authorization"));
      contentType_ = req.get_header_value("Content-Type");
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    // Returns once the server is running, so url() has the real port after construction.
    server_.start();
  }
  // Applies to every later request until called again; replies are not queued.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  std::string url() const { return server_.url("/token"); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    // Returns a copy, which stays valid while new requests arrive.
    return bodies_;
  }
  std::vector<std::string> authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::string contentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  ScopedEnv env_;
  std::mutex mu_;
  int status_ = 200;
  std::string reply_ = R"({"access_token":"AT","token_type":"Bearer","refresh_token":"RT"})";
  std::vector<std::string> bodies_;
  std::vector<std::string> authorization_;
  std::string contentType_;
  HTTPServer server_;  // last: stopped before the members its handler uses
};

}  // namespace nimbrel::support
