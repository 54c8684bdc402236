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
// have waited longest: an honest client finishes in milliseconds, so the
// oldest are the stalled ones and a fresh client still gets in.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace brivel {

class HandshakeWatch {
 public:
  HandshakeWatch(std::size_t max_pending, uint16_t listen_port);
  ~HandshakeWatch();
  HandshakeWatch(const HandshakeWatch&) = delete;
  HandshakeWatch& operator=(const HandshakeWatch&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::string peer;  // endpoint_key of the socket's peer
    Clock::time_point since;
    bool shut_down = false;  // by the watch; the library closes it soon
  };

  void run();
  // Answers whether connections arrived or were cut back since the last.
  bool sweep();

  std::size_t max_pending_;
  uint16_t listen_port_;
  std::map<int, Seen> first_seen_;  // by descriptor; the watch thread's
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brivel
