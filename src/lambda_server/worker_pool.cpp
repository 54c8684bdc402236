#include "lambda_server/worker_pool.h"

#include <algorithm>
#include <new>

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

std::size_t cores() { return usable_cpus(); }
}  // namespace

WorkerPool::WorkerPool(std::size_t cpu_slots, std::size_t threads, std::size_t max_queued)
    : cpu_slots_(cpu_slots ? cpu_slots : cores()),
      max_under_way_(kTasksUnderWayPerSlot * cpu_slots_),
      max_queued_(max_queued ? max_queued : kQueuedPerSlot * cpu_slots_) {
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
  for (Fiber* f : idle_fibers_) delete f;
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
    task_ready_.wait(lock, [this] {
      return has_work() || (stopping_ && tasks_.empty() && parked_ == 0);
    });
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
        fiber = idle_fibers_.back();
        idle_fibers_.pop_back();
      }
    }
    lock.unlock();
    bool finished = task ? start_task(fiber, std::move(task)) : fiber->resume();
    lock.lock();
    --running_;
    if (finished) {
      --under_way_;
      if (fiber != nullptr) idle_fibers_.push_back(fiber);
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
