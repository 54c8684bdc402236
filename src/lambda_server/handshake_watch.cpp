#include "lambda_server/handshake_watch.h"

#include <sys/socket.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "lambda_server/v1/connection_guard.h"
#include "lambda_server/v1/reset_watch.h"
#include "logging/logging.h"

namespace brivel {

namespace {

// Often while connections keep arriving or are being cut back, so that a
// flood is cut back before it has piled up much; less often otherwise (a
// sweep reads one entry per descriptor of the process).
constexpr auto kBusyPeriod = std::chrono::milliseconds(100);
constexpr auto kQuietPeriod = std::chrono::milliseconds(250);

// Whether `fd` is still connected to the same peer: the transport may have
// closed it since the sweep looked, and a new socket may have its number.
bool still_connected_to(int fd, const std::string& peer) {
  sockaddr_storage remote{};
  socklen_t length = sizeof remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return false;
  return endpoint_key(remote) == peer;
}

}  // namespace

HandshakeWatch::HandshakeWatch(std::size_t max_pending, uint16_t listen_port)
    : max_pending_(max_pending), listen_port_(listen_port), thread_([this] { run(); }) {}

HandshakeWatch::~HandshakeWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HandshakeWatch::run() {
  auto period = kQuietPeriod;
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
    lock.unlock();
    period = sweep() ? kBusyPeriod : kQuietPeriod;
    lock.lock();
  }
}

bool HandshakeWatch::sweep() {
  auto now = Clock::now();
  std::size_t known_before = first_seen_.size();
  std::vector<AcceptedSocket> sockets = accepted_sockets(listen_port_);
  std::map<int, Seen> seen;
  for (const AcceptedSocket& socket : sockets) {
    std::string peer = endpoint_key(socket.peer);
    auto before = first_seen_.find(socket.fd);
    bool same = before != first_seen_.end() && before->second.peer == peer;
    seen.emplace(socket.fd, same ? before->second : Seen{std::move(peer), now});
  }
  first_seen_ = std::move(seen);
  bool arriving = first_seen_.size() > known_before;
  // No more sockets than the bound: nothing to tell apart. Sockets are
  // listed before the transports, so a handshake that ends in between
  // counts as done.
  if (first_seen_.size() <= max_pending_) return arriving;

  std::unordered_set<std::string> served;
  for (const std::string& peer : transport_peers()) {
    if (std::optional<sockaddr_storage> address = parse_peer(peer)) served.insert(endpoint_key(*address));
  }
  std::vector<std::pair<Clock::time_point, int>> pending;
  std::size_t new_this_sweep = 0;
  for (const auto& [fd, socket] : first_seen_) {
    if (socket.shut_down || served.contains(socket.peer)) continue;
    pending.emplace_back(socket.since, fd);
    if (socket.since == now) ++new_this_sweep;
  }
  if (pending.size() <= max_pending_) return arriving;

  // Connections first seen in this sweep are left for the next: among a
  // flood arriving at once, their order is unknown, and a fresh client
  // needs a moment to finish. The bound holds from one sweep to the next.
  std::size_t excess = std::min(pending.size() - max_pending_, pending.size() - new_this_sweep);
  if (excess == 0) return true;
  std::partial_sort(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(excess), pending.end());
  std::size_t closed = 0;
  for (std::size_t i = 0; i < excess; ++i) {
    int fd = pending[i].second;
    Seen& socket = first_seen_[fd];
    // The handshake fails on its next read and the library closes the
    // descriptor, which stays the library's.
    if (still_connected_to(fd, socket.peer) && shutdown(fd, SHUT_RDWR) == 0) ++closed;
    socket.shut_down = true;
  }
  logging::write(logging::Level::kWarn, logging::kTargetMain,
                 "Closing the oldest TLS handshakes past the pending limit",
                 {{"pending", std::to_string(pending.size())},
                  {"max_pending_handshakes", std::to_string(max_pending_)},
                  {"closed", std::to_string(closed)}});
  return true;
}

}  // namespace brivel
