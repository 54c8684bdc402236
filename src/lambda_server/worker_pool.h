#pragma once
// The threads that run Lua. gRPC's own threads only move bytes; anything
// that may run for long (a lambda) is posted here so that a busy handler
// never holds up Noop or the network.
//
// At most `cpu_slots` tasks use the CPU at a time (one per core). A task
// that waits for the store gives its slot up for the wait (see
// util/blocking.h), so another lambda can run meanwhile; the pool has more
// threads than slots so that such waits do not leave cores idle.
//
// A thread takes a task only while a slot is free, and a thread that
// finishes a task takes the next one itself, so under steady load tasks
// flow without waking anyone.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/blocking.h"

namespace brivel {

class WorkerPool final : private BlockingHooks {
 public:
  // cpu_slots == 0: one per CPU core. threads == 0: eight per slot. Throws
  // std::system_error when a thread cannot be started.
  explicit WorkerPool(std::size_t cpu_slots = 0, std::size_t threads = 0);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  std::size_t cpu_slots() const { return cpu_slots_; }

 private:
  void run();
  void enter_blocking() override;
  void leave_blocking() override;
  // Wakes whoever should use a slot that has just become free: a task
  // coming back from a wait first, else an idle thread if tasks are queued.
  // Called with mutex_ held.
  void hand_over_slot();

  std::size_t cpu_slots_;
  std::mutex mutex_;
  std::condition_variable task_ready_;     // idle threads
  std::condition_variable slot_free_;      // tasks returning from a wait
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;                // tasks holding a slot
  std::size_t returning_ = 0;              // tasks waiting to get one back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brivel
