// Plain sockets on 127.0.0.1 for tests: ports with nothing behind them, listeners that never
// answer, and a raw client that sends exact bytes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nimbrel::support {

// A loopback port that refuses connections: bound, never listening, held until destruction so
// nothing else can take it meanwhile.
class refusingPort {
 public:
  refusingPort();
  ~refusingPort();
  refusingPort(const refusingPort&) = delete;
  refusingPort& operator=(const refusingPort&) = delete;
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listening socket on 127.0.0.1:port (0: the system picks) that never accepts; closed on
// destruction.
class loopbackListener {
 public:
  explicit loopbackListener(int port = 0);
  ~loopbackListener();
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago, for a program that must bind it itself.
int freePort();
bool acceptsConnections(int port);

// A connected loopback client socket, closed on destruction.
class clientSocket {
 public:
  explicit clientSocket(int port);
  ~clientSocket();
  clientSocket(clientSocket&& other) noexcept : fd_(other.fd_), ended_(other.ended_) {
    other.fd_ = -1;
  }
  clientSocket(const clientSocket&) = delete;
  clientSocket& operator=(const clientSocket&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Whether every byte went out.
  bool send(std::string_view bytes);
  // Reads until the peer closes or resets the connection, or the deadline passes.
  std::string readToEnd(std::chrono::milliseconds deadline);
  // Whether the last readToEnd stopped because the peer ended the connection.
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
};

// Sends the bytes on a new connection and returns everything read until the server closes.
std::string rawRequest(int port, const std::string& bytes,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));
// The status code of a raw HTTP/1.1 response; 0 when it is not one.
int responseStatus(const std::string& response);

// Writes all bytes, ignoring a peer that went away.
void sendAll(int fd, std::string_view bytes);

}  // namespace nimbrel::support
