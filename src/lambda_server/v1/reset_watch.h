#pragma once
// Watches the transport's own per-connection stream counts (its channelz
// records) for connections whose streams mostly end reset by the client.
// The adapter sees only the calls the library hands it: under a flood of
// streams reset as they open, most never reach it (the library drops them
// once they are cancelled), so counting in the adapter alone notices a
// flooding connection late. The transport counts every stream, so the watch
// reads its figures: four times a second while the adapter has seen resets
// lately, once a second otherwise, and less often when there are so many
// connections that a sweep takes long (reading them costs a few
// microseconds per connection).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brivel {

// The gRPC peer texts ("ipv4:127.0.0.1:5000") of the server's transports:
// connections past their handshake, as the library's channelz lists them.
std::vector<std::string> transport_peers();

class ResetWatch {
 public:
  // `close(peer)` is called for each connection (by its gRPC peer text) whose
  // streams fail faster than `max_failed_per_second` while failures are most
  // of its streams, or that has more than `max_open_streams` streams whose
  // calls are not gone yet.
  ResetWatch(std::size_t max_failed_per_second, std::size_t max_open_streams,
             std::function<void(const std::string& peer)> close);
  ~ResetWatch();
  ResetWatch(const ResetWatch&) = delete;
  ResetWatch& operator=(const ResetWatch&) = delete;

  // Keeps the watch looking for the next few seconds; cheap, called on
  // every call that the client reset.
  void arm();

 private:
  using Clock = std::chrono::steady_clock;
  struct Counts {
    std::uint64_t failed = 0;
    std::uint64_t succeeded = 0;
  };

  void run();
  // Reads the connections' records, `seconds` after the last time; answers
  // false when it did not need to (no stream opened since the last look).
  bool sweep(double seconds);

  std::size_t max_failed_per_second_;
  std::size_t max_open_streams_;
  std::function<void(const std::string&)> close_;
  std::atomic<Clock::rep> armed_until_{0};
  // The watch thread's:
  std::map<std::int64_t, Counts> last_;  // by channelz socket id
  std::optional<std::uint64_t> last_calls_started_;  // the server's, at the last full look
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brivel
