/*
 * Provides small loopback servers for tests, along with the socket helpers they use. Each server
 * binds a port chosen by the system and serves it from one background thread, which polls in steps
 * of 50 ms so that it notices the stop flag. HttpPeer builds on TcpPeer: its handler reads a
 * request head and looks up the path in a fixed table of full responses.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace brivel::lua_modules::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Binds to port 0, so the kernel picks a free one, and getsockname then tells which.
int bound_socket(int type, int& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Also true on a hangup or socket error, which the following recv or accept then reports.
bool readable(int fd, int millis) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, millis) > 0;
}

}  // namespace

// The count includes "." and ".." and the descriptor opendir itself uses, so compare two counts
// instead of reading one as exact.
int open_descriptor_count() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

// Returns whatever has arrived when the terminator is seen, the peer closes or five seconds pass.
// The result may lack the terminator or run past it.
std::string read_until(int fd, const std::string& terminator) {
  std::string data;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // Searches all data so far, so a terminator split over two reads is still found.
  while (data.find(terminator) == std::string::npos && Clock::now() < deadline) {
    if (!readable(fd, 50)) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

TcpPeer::TcpPeer(std::function<void(int, const std::atomic<bool>&)> handler)
    : handler_(std::move(handler)) {
  listen_fd_ = bound_socket(SOCK_STREAM, port_);
  ::listen(listen_fd_, SOMAXCONN);  // many clients may connect at once
  thread_ = std::thread([this] { run(); });
}

TcpPeer::~TcpPeer() {
  // The flag must be set before the join, and the socket closed only after it, since the thread
  // still polls it until then.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

// Connections are served one at a time, and later clients wait in the backlog. run() closes fd, so
// a handler must not; a long handler has to watch the flag it is given, or the destructor's join
// hangs.
void TcpPeer::run() {
  while (!stopping_) {
    if (!readable(listen_fd_, 50)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    handler_(fd, stopping_);
    ::close(fd);
  }
}

UdpEchoPeer::UdpEchoPeer() {
  fd_ = bound_socket(SOCK_DGRAM, port_);
  thread_ = std::thread([this] {
    while (!stopping_) {
      if (!readable(fd_, 50)) continue;
      char buf[65536];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // A datagram "hi" comes back as "echo:hi" to the address it came from.
      std::string reply = "echo:" + std::string(buf, static_cast<std::size_t>(n));
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEchoPeer::~UdpEchoPeer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

// extra_headers must end each header with \r\n, because the blank line before the body is added
// straight after it.
std::string http_response(const std::string& status, const std::string& content_type,
                          const std::string& body, const std::string& extra_headers) {
  std::string r = "HTTP/1.1 " + status + "\r\n";
  if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  r += extra_headers + "\r\n" + body;
  return r;
}

HttpPeer::HttpPeer(std::map<std::string, std::string> responses)
    : responses_(std::move(responses)),
      peer_([this](int fd, const std::atomic<bool>& stopping) {
        std::string request = read_until(fd, "\r\n\r\n");
        // "GET /path HTTP/1.1"
        std::size_t start = request.find(' ');
        std::size_t end = request.find(' ', start + 1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4:
        // "/a".
        std::string path = start == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
        auto it = responses_.find(path);
        // An unknown path gets a 404. A path mapped to an empty string gets no answer: the
        // connection stays open until the peer is stopped.
        if (it == responses_.end()) {
          write_all(fd, http_response("404 Not Found", "text/plain", "no such path"));
        } else if (it->second.empty()) {
          while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
          write_all(fd, it->second);
        }
      }) {}

std::string HttpPeer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

}  // namespace brivel::lua_modules::testing
