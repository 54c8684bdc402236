#pragma once
// The threads that run Lua. gRPC's own threads only move bytes; anything
// that may run for long (a lambda) is posted here so that a busy handler
// never holds up Noop or the network.
//
// At most `cpu_slots` tasks use the CPU at a time (one per core). Each task
// runs on a fiber of its own (scheduler/fiber.h). A task that waits for the store
// (scheduler/completion.h) parks its fiber and gives its slot up; the thread goes
// on with the next task at once, and when the answer is in, the parked task
// comes back before any new one. Tasks that block a thread in some other way
// lend their slot out through scheduler/blocking.h, which is why the pool has more
// threads than slots.
//
// Tasks that wait for sockets, timers and name lookups park the same way
// (scheduler/io_loop.h), so a core only ever runs Lua. Up to 256 tasks per slot
// are under way (running or parked) at a time: a parked task costs a fiber
// and a live Lua state, and the memory budget bounds what they hold. The
// rest wait in the queue without a Lua state, up to `max_queued`; past that,
// try_post refuses new work so that the caller can answer at once. A thread
// takes work only while a slot is free, and a thread that finishes or parks
// a task takes the next one itself, so under steady load work flows without
// waking anyone.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "scheduler/blocking.h"
#include "scheduler/fiber.h"

namespace brivel {

class WorkerPool final : private BlockingHooks, private FiberScheduler {
 public:
  // cpu_slots == 0: one per CPU core. threads == 0: two per slot.
  // max_queued == 0: 1024 per slot. Throws std::system_error when a thread
  // cannot be started.
  explicit WorkerPool(std::size_t cpu_slots = 0, std::size_t threads = 0,
                      std::size_t max_queued = 0);
  // Runs every posted task to its end, parked ones included.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task whatever the queue's length.
  void post(std::function<void()> task);
  // Queues the task unless max_queued tasks already wait; false then.
  bool try_post(std::function<void()> task);
  std::size_t cpu_slots() const { return cpu_slots_; }
  std::size_t max_queued() const { return max_queued_; }
  // Counts at this moment, for the metrics page.
  std::size_t under_way() const;  // started and not finished, parked included
  std::size_t parked() const;     // waiting, or ready to go on
  std::size_t queued() const;     // not started yet

 private:
  void run();
  // Runs a new task on `fiber`; on a new fiber if that is null (stored back
  // in `fiber`), or on the thread itself if no fiber can be had. True when
  // the task has finished, false when it has parked.
  bool start_task(Fiber*& fiber, std::function<void()> task);
  void enter_blocking() override;
  void leave_blocking() override;
  void make_ready(Fiber* fiber) override;
  // Wakes whoever should use a slot that has just become free: a task
  // coming back from a wait first, else an idle thread if there is work.
  // Called with mutex_ held.
  void hand_over_slot();
  bool has_work() const;  // mutex_ held

  std::size_t cpu_slots_;
  std::size_t max_under_way_;              // the bound on under_way_
  std::size_t max_queued_;                 // the bound try_post keeps on tasks_
  mutable std::mutex mutex_;
  std::condition_variable task_ready_;     // idle threads
  std::condition_variable slot_free_;      // threads returning from a blocking wait
  std::deque<std::function<void()>> tasks_;
  std::deque<Fiber*> ready_;               // parked tasks whose wait is over
  // Finished fibers, kept for reuse with their stacks mapped and warm. No
  // more fibers exist than tasks may be under way.
  std::vector<Fiber*> idle_fibers_;
  std::size_t running_ = 0;                // tasks holding a slot
  std::size_t returning_ = 0;              // blocked threads waiting to get one back
  std::size_t parked_ = 0;                 // tasks parked or ready to resume
  std::size_t under_way_ = 0;              // tasks started and not finished
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brivel
