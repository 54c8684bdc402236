#pragma once
// Bounds the TLS connections that are still in their handshake. The library
// holds each one's buffers and keys (tens of kilobytes) until the handshake
// ends or its deadline passes, does not count them against the transport's
// memory quota and takes any number of them, so a flood of clients that
// stall after their first message would hold memory without limit. The
// watch sees the sockets accepted on the port (this process's descriptors)
// and the connections the transport serves (the library's channelz list,
// which a connection joins once its handshake is done); the difference is
// the handshakes in progress. Past the bound, it shuts down the ones that
// have waited longest, taken from the sources (client addresses, IPv6 by
// their /64) that hold the most, and the ones whose key exchange the
// library has yet to do before those waiting on their client: an honest
// client finishes in milliseconds, a flood from one source cannot push out
// the one handshake of another, and a fresh client does not wait behind a
// queue of key exchanges for handshakes that will stall. A source found
// flooding also has its new connections refused by the acceptor while
// others wait to be accepted (tls_acceptor.h).
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace brivel {

// A handshake in progress, as the watch weighs it.
struct PendingHandshake {
  std::string source;  // the client's address (IPv6: its /64), without the port
  std::chrono::steady_clock::time_point since;  // when the watch first saw it
  int fd = -1;
  // False while it is too new to tell apart, unless its source holds more
  // than the whole bound by itself.
  bool closable = true;
  // What the client sent is still unread: the library has yet to do this
  // handshake's key exchange, and a fresh client waits behind it.
  bool unread = false;
};

// Which handshakes to shut down so that at most `max_pending` remain: one
// at a time, from the source that holds the most (ties: the source whose
// candidate is older), its oldest closable one still waiting on us, else
// its oldest closable one. Those waiting on us go first because each costs
// a key exchange that every later client waits for; the others cost only
// memory until their deadline. When that source has none
// closable, fewer are chosen: the rest waits for the next sweep rather than
// falling on sources that hold fewer. Answers their descriptors.
std::vector<int> handshakes_to_close(std::vector<PendingHandshake> pending, std::size_t max_pending);

// The sources that each hold `max_pending` or more handshakes that had
// already waited through a sweep (closable ones): a flood, or a service so
// far behind that their oldest are being closed anyway.
std::unordered_set<std::string> flooding_sources(const std::vector<PendingHandshake>& pending,
                                                 std::size_t max_pending);

// The acceptor's side of the bound: the sources that the watch last found
// flooding, each holding the whole bound in handshakes that had already
// waited through a sweep (an honest client's takes milliseconds).
// Thread-safe.
class HandshakeAdmission {
 public:
  // False (and counted as refused) when `behind` and `source` is flooding.
  bool admit(const std::string& source, bool behind);
  // The watch's new finding; empty when no source is flooding.
  void publish(std::unordered_set<std::string> flooding);
  // The connections refused since the last call.
  std::size_t take_refused();

 private:
  std::mutex mu_;
  std::unordered_set<std::string> flooding_;
  std::size_t refused_ = 0;
};

class HandshakeWatch {
 public:
  HandshakeWatch(std::size_t max_pending, uint16_t listen_port);
  ~HandshakeWatch();
  HandshakeWatch(const HandshakeWatch&) = delete;
  HandshakeWatch& operator=(const HandshakeWatch&) = delete;

  // Whether a connection just accepted from `peer` may start its handshake
  // (called by the acceptor, from its thread). No while more connections
  // wait to be accepted and the peer's source is flooding: resetting it
  // costs next to nothing, while handing it over costs a handshake's set-up
  // that every client queued behind it waits for. Once the queue is empty,
  // it is handed over and the sweeps cut back the source's oldest, so a
  // fresh client of that source still gets in.
  bool admit(const sockaddr_storage& peer, bool behind);

 private:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::string peer;  // endpoint_key of the socket's peer
    std::string source;  // the peer's source key (PendingHandshake::source)
    ino_t inode = 0;  // the socket's, to tell a descriptor's next socket apart
    Clock::time_point since;
    bool shut_down = false;  // by the watch; the library closes it soon
    bool served = false;  // past its handshake: the transport serves it
  };

  void run();
  // Answers whether connections arrived or were cut back since the last.
  bool sweep();
  void log_cut_back(std::size_t pending, std::size_t closed, std::size_t refused) const;

  std::size_t max_pending_;
  uint16_t listen_port_;
  // The watch thread's:
  std::map<int, Seen> first_seen_;  // by descriptor
  std::optional<std::uint64_t> last_opens_;  // the kernel's accepted count at the last full look
  Clock::time_point last_full_look_;
  bool watching_ = false;  // the last look found more undecided sockets than the bound
  HandshakeAdmission admission_;  // shared with the acceptor's thread
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brivel
