#pragma once
// The threads that run Lua. gRPC's own threads only move bytes; anything
// that may run for long (a lambda) is posted here so that a busy handler
// never holds up Noop or the network.
//
// At most `cpu_slots` tasks use the CPU at a time (one per core). A task
// that waits for the store gives its slot up for the wait (see
// util/blocking.h), so another lambda can run meanwhile; the pool has more
// threads than slots so that such waits do not leave cores idle.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "util/blocking.h"

namespace brivel {

class WorkerPool final : private BlockingHooks {
 public:
  // cpu_slots == 0: one per CPU core. threads == 0: four per slot. Throws
  // std::system_error when a thread cannot be started.
  explicit WorkerPool(std::size_t cpu_slots = 0, std::size_t threads = 0);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  std::size_t cpu_slots() const { return cpu_slots_; }

 private:
  void run();
  void enter_blocking() override { slots_.release(); }
  void leave_blocking() override { slots_.acquire(); }

  std::size_t cpu_slots_;
  std::counting_semaphore<> slots_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brivel
