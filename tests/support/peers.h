#pragma once
// Local network peers for the socket and HTTP tests. Every peer listens on
// 127.0.0.1 with a port the system picks, runs on its own thread, and stops
// within a fraction of a second when destroyed.
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace brivel::lua_modules::testing {

// Number of open file descriptors of this process.
int open_descriptor_count();

// Reads from fd until `terminator` was seen, the peer closed, or 5 s passed.
std::string read_until(int fd, const std::string& terminator);
void write_all(int fd, const std::string& data);

// Accepts connections one after another and hands each to `handler`; the
// connection is closed when the handler returns.
class TcpPeer {
 public:
  explicit TcpPeer(std::function<void(int fd, const std::atomic<bool>& stopping)> handler);
  ~TcpPeer();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run();
  std::function<void(int, const std::atomic<bool>&)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Answers each datagram with "echo:" and the datagram, to its sender.
class UdpEchoPeer {
 public:
  UdpEchoPeer();
  ~UdpEchoPeer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A minimal HTTP/1.1 server: each path maps to a complete raw response
// (status line, headers and body). A path mapped to "" never answers.
class HttpPeer {
 public:
  explicit HttpPeer(std::map<std::string, std::string> responses);
  int port() const { return peer_.port(); }
  std::string url(const std::string& path) const;

 private:
  std::map<std::string, std::string> responses_;
  TcpPeer peer_;
};

// "HTTP/1.1 <status>\r\nContent-Type: <type>\r\nContent-Length: n\r\nConnection: close\r\n<extra>\r\n<body>"
std::string http_response(const std::string& status, const std::string& content_type,
                          const std::string& body, const std::string& extra_headers = "");

}  // namespace brivel::lua_modules::testing
