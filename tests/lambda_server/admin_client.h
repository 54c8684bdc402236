#pragma once
// Small clients for the tests of the admin side: an HTTP/1.0 GET, the
// Prometheus page as a map, the TCP ports a process listens on, and a
// receiver for service-manager notifications.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace brivel::testing {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

HttpReply http_get(int port, const std::string& path);

// Sample lines of a Prometheus page: "name{labels}" -> value. Fails the
// current test on a line that is neither a comment nor a sample.
std::map<std::string, double> parse_metrics(const std::string& page);

// TCP ports in LISTEN state on sockets that process `pid` holds.
std::set<int> listening_ports(pid_t pid);
// The same sockets' addresses: "0.0.0.0:3002", "127.0.0.1:3002", "[::1]:3002"
// (an IPv4-mapped address shows as IPv4).
std::set<std::string> listening_addresses(pid_t pid);

// A datagram socket bound in a fresh temporary directory.
class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  const std::string& path() const { return path_; }
  // The next datagram, or nullopt after `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string dir_;
  std::string path_;
};

}  // namespace brivel::testing
