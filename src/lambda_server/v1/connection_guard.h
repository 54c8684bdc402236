#pragma once
// Per-connection bounds on the work one client connection can cause, kept
// by the Lambda adapter. The transport advertises a stream limit and a
// metadata limit, but enforces them only once the client has acknowledged
// its settings, and a stream the client resets at once still costs a call.
// This guard counts, per connection (the peer address), the calls in
// progress and the calls the client cancelled in the last second:
//  - a call past the stream limit is refused at once, before any work, and
//    counts as a reset;
//  - a connection that cancels calls faster than the reset rate, when they
//    are most of its calls, is closed (its TCP connection reset, which ends
//    every stream on it and drops the frames not yet read), and the calls
//    still arriving from it are refused.
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lambda_server/v1/reset_watch.h"

namespace brivel {

struct ConnectionBounds {
  std::size_t max_streams = 1024;       // calls in progress per connection
  std::size_t max_resets_per_second = 100;  // client cancellations per connection
};

class ConnectionGuard {
 public:
  enum class Admission { kAdmitted, kTooManyStreams, kConnectionClosed };

  explicit ConnectionGuard(ConnectionBounds bounds);

  // The service port, so that only sockets accepted there are ever closed.
  void set_listen_port(uint16_t port) { listen_port_.store(port, std::memory_order_relaxed); }

  // A call arrives from `peer` (grpc::ServerContext::peer()). Admitted calls
  // must be given back with answered() and then finished().
  Admission admit(const std::string& peer);
  // An admitted call has been answered (or cancelled): its stream slot is
  // free. The transport frees the stream when the answer goes out, and a
  // client that keeps to the limit opens the next one at once, before the
  // call's reactor is done.
  void answered(const std::string& peer);
  // An answered call is done; `cancelled_by_client` when the client reset
  // it before it was answered. May close the connection.
  void finished(const std::string& peer, bool cancelled_by_client);
  // Closes the connection and refuses the calls still arriving from it.
  void close(const std::string& peer);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::size_t in_progress = 0;
    // In the window starting at window_start: calls the client reset or
    // left without a request, and the other calls that ended.
    std::size_t resets = 0;
    std::size_t answered = 0;
    Clock::time_point window_start;
    bool closed = false;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Connection> connections;
    Clock::time_point last_sweep;
  };

  Shard& shard_for(const std::string& peer);
  // Counts one call's end (a reset, or a call answered) in the connection's
  // window; true when the connection is now to be closed.
  bool count_end(Connection& c, bool reset, Clock::time_point now) const;
  // Forgets idle connections whose reset window has passed.
  static void sweep(Shard& shard, Clock::time_point now);
  void shut_down(const std::string& peer) const;

  static constexpr std::size_t kShards = 16;
  ConnectionBounds bounds_;
  std::atomic<uint16_t> listen_port_{0};  // set after the server starts, read by the watch
  std::array<Shard, kShards> shards_;
  // Last: its thread calls close() until it is destroyed.
  std::unique_ptr<ResetWatch> watch_;
};

// The socket address in a gRPC peer text ("ipv4:127.0.0.1:5000",
// "ipv6:[::1]:5000"); nullopt for any other form.
std::optional<sockaddr_storage> parse_peer(const std::string& peer);

// Resets the TCP connection on `fd`, which stays its owner's: the peer gets
// a reset, what the kernel holds unread is dropped, and the owner's next
// read fails. Falls back to shutdown() where a reset cannot be made.
bool abort_connection(int fd);

// Resets the TCP connections of this process to `peer` whose local port is
// `local_port`, dropping what the kernel holds unread of them; answers how
// many. The descriptors stay their owner's, whose next read fails.
std::size_t reset_connections_to(const sockaddr_storage& peer, uint16_t local_port);

// A connected socket of this process, by its descriptor.
struct AcceptedSocket {
  int fd = -1;
  ino_t inode = 0;  // the socket's identity while it is open
  bool known = false;  // `known` below said so: `peer` was not read
  sockaddr_storage peer{};
};

// The connected sockets of this process whose local port is `local_port`.
// A socket for which `known(fd, inode)` answers true is one the caller
// listed before (the same descriptor and socket, hence the same port and
// peer): it is listed without its addresses, which spares two look-ups a
// socket when most of thousands are the same from one call to the next.
std::vector<AcceptedSocket> accepted_sockets(
    uint16_t local_port, const std::function<bool(int fd, ino_t inode)>& known = nullptr);

// One text per endpoint (an IPv4-mapped IPv6 address reads as its IPv4
// form), to compare a socket's peer with a gRPC peer text.
std::string endpoint_key(const sockaddr_storage& address);

}  // namespace brivel
