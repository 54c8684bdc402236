#include "lambda_server/worker_pool.h"

#include <algorithm>

namespace brivel {

namespace {
std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

WorkerPool::WorkerPool(std::size_t cpu_slots, std::size_t threads)
    : cpu_slots_(cpu_slots ? cpu_slots : cores()),
      slots_(static_cast<std::ptrdiff_t>(cpu_slots_)) {
  if (threads == 0) threads = 4 * cpu_slots_;
  threads = std::max(threads, cpu_slots_);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  set_thread_blocking_hooks(this);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Idle threads hold no slot; a task takes one only to run.
    slots_.acquire();
    task();
    slots_.release();
  }
}

}  // namespace brivel
