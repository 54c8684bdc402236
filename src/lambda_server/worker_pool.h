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
//
// Finished fibers are kept with their prepared Lua states for the next
// tasks, the most recently used first. What a burst made beyond a warm core
// (a few fibers per slot) goes once it has been idle for `idle_release`: a
// thread that has nothing to do then frees those fibers, the spare memory it
// keeps for new states, and, while no task is under way, hands the heap's
// free pages back to the kernel. So the memory a burst took comes back after
// it, and the process's resident size tells load from retained capacity.
#include <chrono>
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
  // idle_release: how long a fiber beyond the warm core may stay unused.
  explicit WorkerPool(std::size_t cpu_slots = 0, std::size_t threads = 0,
                      std::size_t max_queued = 0,
                      std::chrono::milliseconds idle_release = kDefaultIdleRelease);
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

  // The fibers the pool holds and the heap bytes of their Lua states. A
  // fiber in use runs or parks a task; an idle one waits for the next.
  struct Holdings {
    std::size_t fibers_in_use = 0;
    std::size_t fibers_idle = 0;
    std::size_t idle_state_bytes = 0;
  };
  Holdings holdings() const;
  // Idle fibers kept however long they have been unused.
  std::size_t warm_fibers() const { return warm_fibers_; }

  static constexpr std::chrono::milliseconds kDefaultIdleRelease{5000};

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
  // Keeps a finished fiber for the next task.
  void keep_idle(Fiber* fiber, std::size_t state_bytes);  // mutex_ held
  // Called by an idle thread at next_release_: gives back what has been idle
  // too long. Runs with mutex_ held and returns with it held, freeing
  // outside it.
  void release_idle(std::unique_lock<std::mutex>& lock);

  std::size_t cpu_slots_;
  std::size_t max_under_way_;              // the bound on under_way_
  std::size_t max_queued_;                 // the bound try_post keeps on tasks_
  mutable std::mutex mutex_;
  std::condition_variable task_ready_;     // idle threads
  std::condition_variable slot_free_;      // threads returning from a blocking wait
  std::deque<std::function<void()>> tasks_;
  std::deque<Fiber*> ready_;               // parked tasks whose wait is over
  // Finished fibers, kept for reuse with their stacks mapped and warm, the
  // longest unused first; tasks take the most recent. No more fibers exist
  // than tasks may be under way.
  struct IdleFiber {
    Fiber* fiber;
    std::chrono::steady_clock::time_point since;
    std::size_t state_bytes;
  };
  std::deque<IdleFiber> idle_fibers_;
  std::size_t fibers_ = 0;                 // idle and in use
  std::size_t idle_state_bytes_ = 0;       // the sum over idle_fibers_
  std::size_t warm_fibers_;
  std::chrono::steady_clock::duration idle_release_;
  std::chrono::steady_clock::duration release_period_;  // a quarter of idle_release_, not too short
  // When idle threads next look for what to give back (one of them frees
  // fibers and trims the heap; each drops its own spare memory).
  std::chrono::steady_clock::time_point next_release_;
  bool freed_since_trim_ = false;  // fibers freed, the heap not trimmed since
  std::size_t running_ = 0;                // tasks holding a slot
  std::size_t returning_ = 0;              // blocked threads waiting to get one back
  std::size_t parked_ = 0;                 // tasks parked or ready to resume
  std::size_t under_way_ = 0;              // tasks started and not finished
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brivel
