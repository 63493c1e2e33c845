// A raw TCP server on 127.0.0.1 (ephemeral port) whose every connection is handled by a
// scripted function: exact bytes, stalls, resets. Stopped and joined on destruction.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::e2e {

class ScriptedServer {
 public:
  // `handle` gets the connected socket and the request head (up to the blank line) plus any
  // body bytes already read; `stopping` turns true when the server shuts down.
  using Handler =
      std::function<void(int fd, const std::string& request, const std::atomic<bool>& stopping)>;
  explicit ScriptedServer(Handler handle);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/rpc") const;
  // Every request head received so far.
  std::vector<std::string> requests();

 private:
  void acceptLoop();
  Handler handle_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<std::string> requests_;
};

// Writes all bytes, ignoring a peer that went away.
void sendAll(int fd, const std::string& bytes);
// Waits until the server stops or the peer closes, without busy looping.
void holdOpen(int fd, const std::atomic<bool>& stopping);
std::string httpResponse(int status, const std::string& body,
                         const std::string& extraHeaders = "Content-Type: application/json\r\n");

}  // namespace nimbrel::e2e
