// Raw TCP servers on 127.0.0.1 (ephemeral port) for the faults a real HTTP server would never
// produce: exact bytes, stalls, resets. Stopped and joined on destruction.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel::support {

// Every connection is handled on its own thread by a scripted function.
class ScriptedServer {
 public:
  // `handle` gets the connected socket and the request (head, blank line and the body of the
  // length the head announces); `stopping` turns true when the server shuts down.
  using Handler =
      std::function<void(int fd, const std::string& request, const std::atomic<bool>& stopping)>;
  explicit ScriptedServer(Handler handle);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/rpc") const;
  // Every request received so far.
  std::vector<std::string> requests();

 private:
  void acceptLoop();
  void serve(int fd);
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

// Waits until the server stops or the peer closes, without busy looping.
void holdOpen(int fd, const std::atomic<bool>& stopping);

struct RawRequest {
  std::string head;  // request line and header lines, without the blank line
  std::string body;

  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
  std::vector<std::pair<std::string, std::string>> headers() const;
  // Compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A complete response that closes the connection; `headers` are whole lines.
std::string rawReply(int status, std::string_view body, std::string_view headers = "");

// A ScriptedServer that answers each request with the bytes its handler gives, or with
// nullopt leaves the connection open and silent until the client leaves or the server stops.
class RawServer {
 public:
  using Handler = std::function<std::optional<std::string>(const RawRequest&)>;
  explicit RawServer(Handler handler);

  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<RawRequest> requests() const;

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  ScriptedServer server_;  // last: stopped before the members its threads use
};

}  // namespace nimbrel::support
