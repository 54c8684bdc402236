#include "lambda_server/worker_pool.h"

#include <algorithm>

namespace brivel {

namespace {
// Threads per CPU slot. Under load a store round trip takes far longer than
// a lambda's own work, so most threads of the pool are waiting at any time;
// with four per slot, lambdas that write files ran out of threads before
// the CPU was busy (measured with bench/service/service_load.sh).
constexpr std::size_t kThreadsPerSlot = 8;

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

WorkerPool::WorkerPool(std::size_t cpu_slots, std::size_t threads)
    : cpu_slots_(cpu_slots ? cpu_slots : cores()) {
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
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  // With every slot busy, a thread that finishes its task will take this one.
  bool wake = running_ + returning_ < cpu_slots_;
  lock.unlock();
  if (wake) task_ready_.notify_one();
}

void WorkerPool::run() {
  set_thread_blocking_hooks(this);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    task_ready_.wait(lock, [this] {
      return (!tasks_.empty() && running_ + returning_ < cpu_slots_) ||
             (stopping_ && tasks_.empty());
    });
    if (tasks_.empty()) return;  // stopping, and nothing left to do
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    if (stopping_ && tasks_.empty()) task_ready_.notify_all();  // the others may leave
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // the task's captures go before the slot does
    lock.lock();
    --running_;
    // This thread takes the next queued task itself; only a task coming
    // back from a wait needs waking.
    if (returning_ > 0) slot_free_.notify_one();
  }
}

void WorkerPool::hand_over_slot() {
  if (returning_ > 0) {
    slot_free_.notify_one();
  } else if (!tasks_.empty()) {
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
