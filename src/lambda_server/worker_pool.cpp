#include "lambda_server/worker_pool.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <vector>

#include "lua/state.h"
#include "util/cgroup.h"

namespace brivel {

namespace {
// Threads per CPU slot. Waits for the store park fibers and keep threads
// busy, so extra threads only cover tasks that block a thread otherwise.
constexpr std::size_t kThreadsPerSlot = 2;
// Tasks under way (running or parked) per CPU slot. A lambda that waits a
// second for a slow HTTP endpoint must not keep the next call from starting,
// so hundreds may wait at once; only parked tasks add to the count beyond
// the slots, and the memory budget bounds the states they hold.
constexpr std::size_t kTasksUnderWayPerSlot = 256;
constexpr std::size_t kQueuedPerSlot = 1024;
// Idle fibers per slot kept however long they are unused: enough for a
// slot's share of a steady trickle of calls that wait for the store.
constexpr std::size_t kWarmFibersPerSlot = 8;
// Growth of the heap's free bytes or of the resident size since the last
// trim that is worth another.
constexpr std::size_t kTrimSlackBytes = std::size_t{8} << 20;

// Idle threads wake at most this often to look for what to give back.
constexpr std::chrono::milliseconds kShortestReleasePeriod{50};

std::size_t cores() { return usable_cpus(); }

using Clock = std::chrono::steady_clock;

// The process's resident bytes, 0 when unknown.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Hands the heap's free pages back to the kernel. glibc keeps what a burst
// freed scattered through its arenas, below the top where its own trimming
// looks. Trimming walks every free block and costs a system call for each,
// so unless the pool has just freed memory itself, it trims only when the
// heap's free bytes or the resident size have grown noticeably since the
// last trim (what the transport freed after a burst of connections, say).
void trim_heap(bool freed_memory) {
  static std::mutex mutex;
  static std::size_t free_after_trim = 0;
  static std::size_t resident_after_trim = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (!freed_memory) {
    std::size_t free_now = mallinfo2().fordblks;
    std::size_t resident_now = resident_bytes();
    if (free_now < free_after_trim + kTrimSlackBytes &&
        resident_now < resident_after_trim + kTrimSlackBytes) {
      return;
    }
  }
  malloc_trim(0);
  free_after_trim = mallinfo2().fordblks;
  resident_after_trim = resident_bytes();
}
}  // namespace

WorkerPool::WorkerPool(std::size_t cpu_slots, std::size_t threads, std::size_t max_queued,
                       std::chrono::milliseconds idle_release)
    : cpu_slots_(cpu_slots ? cpu_slots : cores()),
      max_under_way_(kTasksUnderWayPerSlot * cpu_slots_),
      max_queued_(max_queued ? max_queued : kQueuedPerSlot * cpu_slots_),
      warm_fibers_(kWarmFibersPerSlot * cpu_slots_),
      idle_release_(idle_release),
      release_period_(std::max<Clock::duration>(idle_release / 4, kShortestReleasePeriod)),
      next_release_(Clock::now() + release_period_) {
  if (threads == 0) threads = kThreadsPerSlot * cpu_slots_;
  threads = std::max(threads, cpu_slots_);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  task_ready_.notify_all();
  for (auto& t : threads_) t.join();
  for (const IdleFiber& idle : idle_fibers_) delete idle.fiber;
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  // With every slot busy, a thread that finishes its task will take this one.
  bool wake = has_work();
  lock.unlock();
  if (wake) task_ready_.notify_one();
}

std::size_t WorkerPool::under_way() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return under_way_;
}

std::size_t WorkerPool::parked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parked_;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

WorkerPool::Holdings WorkerPool::holdings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {fibers_ - idle_fibers_.size(), idle_fibers_.size(), idle_state_bytes_};
}

bool WorkerPool::try_post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (tasks_.size() >= max_queued_) return false;
  tasks_.push_back(std::move(task));
  bool wake = has_work();
  lock.unlock();
  if (wake) task_ready_.notify_one();
  return true;
}

void WorkerPool::make_ready(Fiber* fiber) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.push_back(fiber);
  bool wake = has_work();
  lock.unlock();
  if (wake) task_ready_.notify_one();
}

bool WorkerPool::has_work() const {
  return running_ + returning_ < cpu_slots_ &&
         (!ready_.empty() || (!tasks_.empty() && under_way_ < max_under_way_));
}

void WorkerPool::run() {
  set_thread_blocking_hooks(this);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // An idle thread looks up now and then for capacity to give back.
    while (!has_work() && !(stopping_ && tasks_.empty() && parked_ == 0)) {
      if (task_ready_.wait_until(lock, next_release_) == std::cv_status::timeout) {
        release_idle(lock);
      }
    }
    if (!has_work()) {  // stopping, and nothing left to do
      task_ready_.notify_all();  // the others may leave too
      return;
    }
    ++running_;
    Fiber* fiber = nullptr;
    std::function<void()> task;
    if (!ready_.empty()) {
      // A task whose store answer is in goes before any new task.
      fiber = ready_.front();
      ready_.pop_front();
      --parked_;
    } else {
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++under_way_;
      if (!idle_fibers_.empty()) {
        fiber = idle_fibers_.back().fiber;
        idle_state_bytes_ -= idle_fibers_.back().state_bytes;
        idle_fibers_.pop_back();
      }
    }
    lock.unlock();
    bool had_fiber = fiber != nullptr;
    bool finished = task ? start_task(fiber, std::move(task)) : fiber->resume();
    // Read on the thread that ran the state last, before another may take it.
    std::size_t state_bytes =
        finished && fiber != nullptr && fiber->local() != nullptr ? fiber->local()->held_bytes() : 0;
    lock.lock();
    --running_;
    if (!had_fiber && fiber != nullptr) ++fibers_;
    if (finished) {
      --under_way_;
      if (fiber != nullptr) keep_idle(fiber, state_bytes);
    } else {
      ++parked_;
      // The answer may have come while the fiber was still switching out.
      if (fiber->arrive_parked()) ready_.push_back(fiber);
    }
    // This thread takes the next piece of work itself; only a thread coming
    // back from a blocking wait needs waking.
    if (returning_ > 0) slot_free_.notify_one();
  }
}

void WorkerPool::keep_idle(Fiber* fiber, std::size_t state_bytes) {
  idle_fibers_.push_back({fiber, Clock::now(), state_bytes});
  idle_state_bytes_ += state_bytes;
}

void WorkerPool::release_idle(std::unique_lock<std::mutex>& lock) {
  Clock::time_point now = Clock::now();
  bool due = now >= next_release_;
  if (due) next_release_ = now + release_period_;
  // Fibers beyond the warm core that nothing has used for a while; the
  // longest unused are at the front.
  std::vector<Fiber*> expired;
  while (due && idle_fibers_.size() > warm_fibers_ &&
         now - idle_fibers_.front().since >= idle_release_) {
    expired.push_back(idle_fibers_.front().fiber);
    idle_state_bytes_ -= idle_fibers_.front().state_bytes;
    idle_fibers_.pop_front();
  }
  fibers_ -= expired.size();
  if (!expired.empty()) freed_since_trim_ = true;
  bool trim = due && under_way_ == 0 && tasks_.empty();
  bool freed = freed_since_trim_;
  if (trim) freed_since_trim_ = false;
  lock.unlock();
  // Closing the states puts their chunks among this thread's spares, which
  // go too: a thread that has been idle this long keeps no memory warm.
  for (Fiber* fiber : expired) delete fiber;
  lua::release_thread_spare_memory();
  if (trim) trim_heap(freed);
  lock.lock();
}

bool WorkerPool::start_task(Fiber*& fiber, std::function<void()> task) {
  if (fiber == nullptr && Fiber::supported()) {
    try {
      fiber = new Fiber(this);
    } catch (const std::bad_alloc&) {
      fiber = nullptr;  // out of address space or mappings
    }
  }
  if (fiber == nullptr) {
    task();  // on the thread itself; a wait then blocks the thread
    return true;
  }
  fiber->start(std::move(task));
  return fiber->resume();
}

void WorkerPool::hand_over_slot() {
  if (returning_ > 0) {
    slot_free_.notify_one();
  } else if (has_work()) {
    task_ready_.notify_one();
  }
}

void WorkerPool::enter_blocking() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  hand_over_slot();
}

void WorkerPool::leave_blocking() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++returning_;
  slot_free_.wait(lock, [this] { return running_ < cpu_slots_; });
  --returning_;
  ++running_;
}

}  // namespace brivel
