/*
 * Looks at a running service from outside: through its HTTP port, its sockets as listed under
 * /proc, and the datagrams it sends to a Unix socket. Listening addresses come from joining two
 * kernel views, the socket inodes behind a process's descriptors and the system's TCP tables, and
 * the ports are cut from those addresses. A refused connection or a process whose descriptors
 * cannot be listed gives an empty result, not an error.
 */
#include "admin_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace brivel::testing {

HttpReply http_get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // With HTTP/1.0 the server closes the connection after its answer, so the read loop can run to
    // the end of the stream. The 5-second receive timeout ends it if the server falls silent.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) == 0 && head_end != std::string::npos) {
      // The code starts at offset 9, after "HTTP/1.1 ". Without a complete header the status stays
      // 0.
      reply.status = std::atoi(raw.c_str() + 9);
      reply.body = raw.substr(head_end + 4);
    }
  }
  ::close(fd);
  return reply;
}

std::map<std::string, double> parse_metrics(const std::string& page) {
  static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+))");
  std::map<std::string, double> values;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
    std::smatch m;
    // The whole line must match: group 1 is the name with its labels, used as the key, and group 3
    // is the value. A bad line marks the test as failed, but parsing goes on.
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    values[m[1]] = std::strtod(m[3].str().c_str(), nullptr);
  }
  return values;
}

namespace {

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (dirent* entry = ::readdir(d)) {
    char target[256];
    std::string link = dir + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string text(target, static_cast<std::size_t>(n));
    // "socket:[48213]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves 48213.
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  ::closedir(d);
  return inodes;
}

}  // namespace

namespace {

// "0100007F:0BBA" (a /proc/net/tcp local address: the address's bytes as
// host-order words, then the port) as "127.0.0.1:3002" or "[::1]:3002".
std::string socket_address_text(const std::string& hex) {
  std::string words = hex.substr(0, hex.find(':'));
  unsigned char bytes[16] = {};
  for (std::size_t i = 0; i * 8 < words.size() && i < 4; ++i) {
    // Copying the parsed number back into memory restores the network byte order. On a
    // little-endian machine 0100007F is stored as 7F 00 00 01, which is 127.0.0.1.
    auto word = static_cast<uint32_t>(std::strtoul(words.substr(i * 8, 8).c_str(), nullptr, 16));
    std::memcpy(bytes + i * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  bool v6 = words.size() == 32;
  // gRPC binds IPv4 addresses as IPv4-mapped ones on IPv6 sockets: shown
  // as the IPv4 address they take connections on.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6 && std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    v6 = false;
    std::memmove(bytes, bytes + 12, 4);
  }
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  long port = std::strtol(hex.substr(hex.find(':') + 1).c_str(), nullptr, 16);
  return (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + std::to_string(port);
}

}  // namespace

std::set<std::string> listening_addresses(pid_t pid) {
  std::set<std::string> inodes = socket_inodes(pid);
  std::set<std::string> addresses;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The tables list sockets of other processes too; the inode ties a row to this one.
      if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
      addresses.insert(socket_address_text(local));
    }
  }
  return addresses;
}

std::set<int> listening_ports(pid_t pid) {
  std::set<int> ports;
  for (const std::string& address : listening_addresses(pid)) {
    // The port follows the last colon, since an address such as "[::1]:3002" has others before it.
    ports.insert(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  return ports;
}

NotifySocket::NotifySocket() {
  char dir[] = "/tmp/notify-XXXXXX";
  dir_ = ::mkdtemp(dir);
  path_ = dir_ + "/notify";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

// rmdir removes only an empty directory, so the socket file that bind created has to go first.
NotifySocket::~NotifySocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[512];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  // One recv takes one datagram, and anything past 512 bytes of it is lost. A datagram with no
  // bytes gives an empty string, while nullopt means a timeout or a failure.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace brivel::testing
