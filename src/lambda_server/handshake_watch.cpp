#include "lambda_server/handshake_watch.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lambda_server/v1/connection_guard.h"
#include "lambda_server/v1/reset_watch.h"
#include "logging/logging.h"

namespace brivel {

namespace {

// Often while connections keep arriving or are being cut back, so that a
// flood is cut back before it has piled up much; less often otherwise. A
// sweep reads one entry per descriptor of the process, so with many
// connections the pause after it is stretched to a multiple of its length:
// an idle service with thousands of open connections spends at most a
// fiftieth of a core on the watch.
constexpr auto kBusyPeriod = std::chrono::milliseconds(50);
constexpr auto kQuietPeriod = std::chrono::milliseconds(250);
constexpr int kBusyPauseFactor = 1;
constexpr int kQuietPauseFactor = 50;
// While no connection arrives, the descriptors are still read this often.
constexpr auto kFullLookPeriod = std::chrono::seconds(2);

// Whether `fd` is still connected to the same peer: the transport may have
// closed it since the sweep looked, and a new socket may have its number.
bool still_connected_to(int fd, const std::string& peer) {
  sockaddr_storage remote{};
  socklen_t length = sizeof remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return false;
  return endpoint_key(remote) == peer;
}

// The client's address without its port, IPv6 cut to its /64 (one host's
// share of a network); an IPv4-mapped address reads as its IPv4 form.
std::string source_key(const sockaddr_storage& address) {
  std::string key = endpoint_key(address);  // family, address, port
  if (key.empty()) return key;
  std::size_t address_bytes = key[0] == '4' ? 4 : 8;
  return key.substr(0, 1 + address_bytes);
}

// The connections the kernel has accepted for any listener of this network
// namespace so far (Tcp PassiveOpens in /proc/net/snmp); nullopt when it
// cannot be read. A handshake can begin only after one more.
std::optional<std::uint64_t> passive_opens() {
  std::ifstream snmp("/proc/self/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names)) {
    if (names.rfind("Tcp:", 0) != 0 || !std::getline(snmp, values)) continue;
    std::istringstream name_fields(names), value_fields(values);
    std::string name, value;
    while (name_fields >> name && value_fields >> value) {
      if (name != "PassiveOpens") continue;
      std::uint64_t n = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
      return n;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<int> handshakes_to_close(std::vector<PendingHandshake> pending, std::size_t max_pending) {
  std::vector<int> chosen;
  if (pending.size() <= max_pending) return chosen;
  // Each source's count of handshakes held, and its closable ones, the
  // next to close last: the oldest of those still waiting on us, then the
  // oldest of the rest.
  struct Source {
    std::size_t held = 0;
    std::vector<const PendingHandshake*> closable;
  };
  std::map<std::string, Source> sources;
  std::sort(pending.begin(), pending.end(), [](const PendingHandshake& a, const PendingHandshake& b) {
    if (a.unread != b.unread) return b.unread;
    return a.since > b.since;
  });
  for (const PendingHandshake& p : pending) ++sources[p.source].held;
  // A source that holds more than the whole bound by itself is flooding:
  // even its newest handshakes may go (the oldest still go first).
  for (const PendingHandshake& p : pending) {
    Source& source = sources[p.source];
    if (p.closable || source.held > max_pending) source.closable.push_back(&p);
  }
  // The source to take from next: the one that holds the most, then the
  // one with the oldest candidate.
  auto before = [](const Source* a, const Source* b) {
    if (a->held != b->held) return a->held < b->held;
    if (b->closable.empty()) return false;
    return a->closable.empty() || a->closable.back()->since > b->closable.back()->since;
  };
  std::vector<Source*> heap;
  for (auto& [key, source] : sources) heap.push_back(&source);
  std::make_heap(heap.begin(), heap.end(), before);
  std::size_t excess = pending.size() - max_pending;
  while (chosen.size() < excess) {
    std::pop_heap(heap.begin(), heap.end(), before);
    Source* source = heap.back();
    // Its handshakes are all too new to judge: the rest waits for the next
    // sweep rather than falling on sources that hold fewer.
    if (source->closable.empty()) break;
    chosen.push_back(source->closable.back()->fd);
    source->closable.pop_back();
    --source->held;
    std::push_heap(heap.begin(), heap.end(), before);
  }
  return chosen;
}

std::unordered_set<std::string> flooding_sources(const std::vector<PendingHandshake>& pending,
                                                 std::size_t max_pending) {
  std::unordered_map<std::string, std::size_t> waited;
  std::unordered_set<std::string> flooding;
  for (const PendingHandshake& p : pending) {
    if (p.closable && ++waited[p.source] == max_pending) flooding.insert(p.source);
  }
  return flooding;
}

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
  Clock::duration period = kQuietPeriod;
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
    lock.unlock();
    auto start = Clock::now();
    bool busy = sweep();
    auto took = Clock::now() - start;
    period = busy ? std::max<Clock::duration>(kBusyPeriod, kBusyPauseFactor * took)
                  : std::max<Clock::duration>(kQuietPeriod, kQuietPauseFactor * took);
    lock.lock();
  }
}

bool HandshakeAdmission::admit(const std::string& source, bool behind) {
  if (!behind) return true;
  std::lock_guard lock(mu_);
  if (!flooding_.contains(source)) return true;
  ++refused_;
  return false;
}

void HandshakeAdmission::publish(std::unordered_set<std::string> flooding) {
  std::lock_guard lock(mu_);
  flooding_ = std::move(flooding);
}

std::size_t HandshakeAdmission::take_refused() {
  std::lock_guard lock(mu_);
  return std::exchange(refused_, 0);
}

bool HandshakeWatch::admit(const sockaddr_storage& peer, bool behind) {
  return admission_.admit(source_key(peer), behind);
}

bool HandshakeWatch::sweep() {
  auto now = Clock::now();
  // Nothing new accepted and nothing left to decide: the descriptors need
  // not be read again (a connection that waited in the listen queue through
  // the last look is caught by the next arrival, or the next full look).
  std::optional<std::uint64_t> opens = passive_opens();
  if (opens && opens == last_opens_ && !watching_ && now - last_full_look_ < kFullLookPeriod) return false;
  last_opens_ = opens;
  last_full_look_ = now;
  std::size_t known_before = first_seen_.size();
  // A socket seen before keeps its record; only new ones are looked up.
  std::vector<AcceptedSocket> sockets = accepted_sockets(listen_port_, [this](int fd, ino_t inode) {
    auto before = first_seen_.find(fd);
    return before != first_seen_.end() && before->second.inode == inode;
  });
  std::map<int, Seen> seen;
  std::size_t undecided = 0;  // neither served yet nor shut down
  for (const AcceptedSocket& socket : sockets) {
    auto [at, added] =
        socket.known ? seen.emplace(socket.fd, std::move(first_seen_[socket.fd]))
                     : seen.emplace(socket.fd, Seen{endpoint_key(socket.peer), source_key(socket.peer),
                                                    socket.inode, now});
    if (!at->second.served && !at->second.shut_down) ++undecided;
  }
  first_seen_ = std::move(seen);
  bool arriving = first_seen_.size() > known_before;
  // No more undecided sockets than the bound: nothing to tell apart. A
  // connection once served stays so, and the transports are read only when
  // the undecided ones could be past the bound. Sockets are listed before
  // the transports, so a handshake that ends in between counts as done.
  watching_ = undecided > max_pending_;
  if (!watching_) {
    admission_.publish({});
    std::size_t refused = admission_.take_refused();
    if (refused > 0) log_cut_back(undecided, 0, refused);
    return arriving;
  }

  std::unordered_set<std::string> served;
  for (const std::string& peer : transport_peers()) {
    if (std::optional<sockaddr_storage> address = parse_peer(peer)) served.insert(endpoint_key(*address));
  }
  for (auto& [fd, socket] : first_seen_) {
    if (!socket.served && served.contains(socket.peer)) socket.served = true;
  }
  // Connections first seen in this sweep are left for the next: among a
  // flood arriving at once, their order is unknown, and a fresh client
  // needs a moment to finish. The bound holds from one sweep to the next.
  std::vector<PendingHandshake> pending;
  for (const auto& [fd, socket] : first_seen_) {
    if (socket.shut_down || socket.served) continue;
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
    pending.push_back({socket.source, socket.since, fd, socket.since != now, unread > 0});
  }
  std::size_t pending_count = pending.size();
  admission_.publish(flooding_sources(pending, max_pending_));
  std::vector<int> to_close = handshakes_to_close(std::move(pending), max_pending_);
  std::size_t closed = 0;
  for (int fd : to_close) {
    Seen& socket = first_seen_[fd];
    // Reset, which also drops what the client sent and the library has not
    // read yet: a ClientHello left queued would be read, and answered with
    // a full key exchange, before the library saw the end. The handshake
    // fails on its next read and the library closes the descriptor.
    if (still_connected_to(fd, socket.peer) && abort_connection(fd)) ++closed;
    socket.shut_down = true;
  }
  std::size_t refused = admission_.take_refused();
  if (to_close.empty() && refused == 0) return arriving || pending_count > max_pending_;
  log_cut_back(pending_count, closed, refused);
  return true;
}

void HandshakeWatch::log_cut_back(std::size_t pending, std::size_t closed, std::size_t refused) const {
  logging::write(logging::Level::kWarn, logging::kTargetMain,
                 "Closing the oldest TLS handshakes past the pending limit",
                 {{"pending", std::to_string(pending)},
                  {"max_pending_handshakes", std::to_string(max_pending_)},
                  {"closed", std::to_string(closed)},
                  {"refused", std::to_string(refused)}});
}

}  // namespace brivel
