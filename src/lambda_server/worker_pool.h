#pragma once
// The threads that run Lua: one per CPU core. gRPC's own threads only move
// bytes; anything that may run for long (a lambda) is posted here so that a
// busy handler never holds up Noop or the network.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brivel {

class WorkerPool {
 public:
  // threads == 0: one per CPU core. Throws std::system_error when a thread
  // cannot be started.
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  std::size_t size() const { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brivel
