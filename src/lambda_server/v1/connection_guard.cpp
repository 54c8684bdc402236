#include "lambda_server/v1/connection_guard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "logging/logging.h"

namespace brivel {

namespace {

constexpr auto kResetWindow = std::chrono::seconds(1);

std::optional<uint16_t> parse_port_text(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<uint16_t> port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return std::nullopt;
}

// An IPv4 peer of a dual-stack socket shows as an IPv4-mapped IPv6 address.
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  auto v4_of = [](const sockaddr_storage& s, in_addr& out, uint16_t& port) {
    if (s.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
      out = v4.sin_addr;
      port = v4.sin_port;
      return true;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    if (s.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::memcpy(&out, &v6.sin6_addr.s6_addr[12], sizeof out);
      port = v6.sin6_port;
      return true;
    }
    return false;
  };
  in_addr a4{}, b4{};
  uint16_t a_port = 0, b_port = 0;
  bool a_is_v4 = v4_of(a, a4, a_port);
  bool b_is_v4 = v4_of(b, b4, b_port);
  if (a_is_v4 || b_is_v4) {
    return a_is_v4 && b_is_v4 && a_port == b_port && a4.s_addr == b4.s_addr;
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& b6 = reinterpret_cast<const sockaddr_in6&>(b);
  return a6.sin6_port == b6.sin6_port &&
         std::memcmp(&a6.sin6_addr, &b6.sin6_addr, sizeof a6.sin6_addr) == 0;
}

}  // namespace

// Aborts a TCP connection on a descriptor that stays its owner's: a
// connect() to AF_UNSPEC dissolves the association, answers the peer with a
// reset and drops what the kernel holds unread, so the transport's next read
// fails at once. A plain shutdown() would leave the client's queued frames
// (megabytes, under a flood) to be read and turned into calls first.
bool abort_connection(int fd) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (connect(fd, &unspecified, sizeof unspecified) == 0) return true;
  return shutdown(fd, SHUT_RDWR) == 0;
}

std::optional<sockaddr_storage> parse_peer(const std::string& peer) {
  sockaddr_storage out{};
  auto colon = peer.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::optional<uint16_t> port = parse_port_text(peer.substr(colon + 1));
  if (!port) return std::nullopt;
  if (peer.rfind("ipv4:", 0) == 0) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
    if (inet_pton(AF_INET, peer.substr(5, colon - 5).c_str(), &v4.sin_addr) != 1) return std::nullopt;
    return out;
  }
  if (peer.rfind("ipv6:[", 0) == 0 && colon > 6 && peer[colon - 1] == ']') {
    std::string host = peer.substr(6, colon - 7);
    host = host.substr(0, host.find('%'));  // a zone id is not part of the address
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::size_t reset_connections_to(const sockaddr_storage& peer, uint16_t local_port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  std::size_t closed = 0;
  while (dirent* entry = readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    sockaddr_storage remote{}, local{};
    socklen_t remote_len = sizeof remote, local_len = sizeof local;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) continue;
    if (!same_endpoint(remote, peer)) continue;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (port_of(local) != local_port) continue;
    // The transport's next read fails and it closes the connection,
    // cancelling every call on it; the descriptor stays the transport's.
    // Should the transport close it between the look-up and here and a new
    // socket take its number, that socket is cut off: a window of a few
    // instructions, taken only for a connection that is being closed anyway.
    if (abort_connection(static_cast<int>(fd))) ++closed;
  }
  closedir(fds);
  return closed;
}

std::vector<AcceptedSocket> accepted_sockets(uint16_t local_port,
                                             const std::function<bool(int, ino_t)>& known) {
  std::vector<AcceptedSocket> sockets;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return sockets;
  while (dirent* entry = readdir(fds)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    AcceptedSocket socket{static_cast<int>(fd)};
    struct stat status {};
    if (fstat(socket.fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    socket.inode = status.st_ino;
    if (known && known(socket.fd, socket.inode)) {
      socket.known = true;
      sockets.push_back(socket);
      continue;
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local, remote_len = sizeof socket.peer;
    // The listening socket has a local port but no peer.
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (port_of(local) != local_port) continue;
    if (getpeername(socket.fd, reinterpret_cast<sockaddr*>(&socket.peer), &remote_len) != 0) continue;
    sockets.push_back(socket);
  }
  closedir(fds);
  return sockets;
}

std::string endpoint_key(const sockaddr_storage& address) {
  std::string key;
  auto add = [&key](char family, const void* host, std::size_t size, uint16_t port) {
    key.push_back(family);
    key.append(static_cast<const char*>(host), size);
    key.append(reinterpret_cast<const char*>(&port), sizeof port);
  };
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    add('4', &v4.sin_addr, sizeof v4.sin_addr, v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      add('4', &v6.sin6_addr.s6_addr[12], 4, v6.sin6_port);
    } else {
      add('6', &v6.sin6_addr, sizeof v6.sin6_addr, v6.sin6_port);
    }
  }
  return key;
}

ConnectionGuard::ConnectionGuard(ConnectionBounds bounds)
    : bounds_(bounds),
      // Twice the stream limit: room for calls that finish while the client
      // already opens their successors.
      watch_(std::make_unique<ResetWatch>(bounds.max_resets_per_second, 2 * bounds.max_streams,
                                          [this](const std::string& peer) { close(peer); })) {}

ConnectionGuard::Shard& ConnectionGuard::shard_for(const std::string& peer) {
  return shards_[std::hash<std::string>{}(peer) % kShards];
}

void ConnectionGuard::sweep(Shard& shard, Clock::time_point now) {
  shard.last_sweep = now;
  std::erase_if(shard.connections, [now](const auto& entry) {
    const Connection& c = entry.second;
    return c.in_progress == 0 && now - c.window_start >= kResetWindow;
  });
}

ConnectionGuard::Admission ConnectionGuard::admit(const std::string& peer) {
  bool close_now = false;
  {
    Shard& shard = shard_for(peer);
    std::lock_guard lock(shard.mu);
    Connection& c = shard.connections[peer];
    if (c.closed) return Admission::kConnectionClosed;
    if (c.in_progress < bounds_.max_streams) {
      ++c.in_progress;
      return Admission::kAdmitted;
    }
    // Past the limit while its earlier calls are still with us: a client
    // that ignores the limit, or one whose resets free its transport slots
    // faster than their calls end. Counted with the resets here, on
    // arrival, because a flood of resets puts the calls' ends far behind.
    close_now = count_end(c, true, Clock::now());
  }
  if (close_now) shut_down(peer);
  return close_now ? Admission::kConnectionClosed : Admission::kTooManyStreams;
}

bool ConnectionGuard::count_end(Connection& c, bool reset, Clock::time_point now) const {
  if (now - c.window_start >= kResetWindow) {
    c.window_start = now;
    c.resets = 0;
    c.answered = 0;
  }
  ++(reset ? c.resets : c.answered);
  // A busy client that cancels a few of its calls is not churning: only a
  // connection whose calls are mostly resets is closed.
  if (c.resets > bounds_.max_resets_per_second && c.resets > c.answered) c.closed = true;
  return c.closed;
}

void ConnectionGuard::answered(const std::string& peer) {
  Shard& shard = shard_for(peer);
  std::lock_guard lock(shard.mu);
  auto found = shard.connections.find(peer);
  if (found != shard.connections.end() && found->second.in_progress > 0) --found->second.in_progress;
}

void ConnectionGuard::finished(const std::string& peer, bool cancelled_by_client) {
  bool close_now = false;
  {
    Shard& shard = shard_for(peer);
    std::lock_guard lock(shard.mu);
    auto found = shard.connections.find(peer);
    if (found == shard.connections.end()) return;
    Connection& c = found->second;
    auto now = Clock::now();
    if (cancelled_by_client) watch_->arm();
    if (!c.closed) close_now = count_end(c, cancelled_by_client, now);
    // Closed connections are kept until their calls are gone, so that late
    // streams on them are refused without work; then forgotten like others.
    if (now - shard.last_sweep >= kResetWindow) sweep(shard, now);
  }
  if (close_now) shut_down(peer);
}

void ConnectionGuard::close(const std::string& peer) {
  {
    Shard& shard = shard_for(peer);
    std::lock_guard lock(shard.mu);
    Connection& c = shard.connections[peer];
    if (c.closed) return;
    c.closed = true;
    c.window_start = Clock::now();  // kept at least a window, to refuse late calls
  }
  shut_down(peer);
}

void ConnectionGuard::shut_down(const std::string& peer) const {
  std::optional<sockaddr_storage> address = parse_peer(peer);
  std::size_t closed = address ? reset_connections_to(*address, listen_port_.load(std::memory_order_relaxed)) : 0;
  logging::write(logging::Level::kWarn, logging::kTargetMain,
                 "Closing a connection that cancels calls faster than the reset limit",
                 {{"peer", peer},
                  {"resets_per_second", std::to_string(bounds_.max_resets_per_second)},
                  {"closed", closed > 0 ? "true" : "false"}});
}

}  // namespace brivel
