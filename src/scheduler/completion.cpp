#include "scheduler/completion.h"

#include "scheduler/blocking.h"
#include "scheduler/fiber.h"

namespace brivel {

Completion::Completion() : fiber_(Fiber::current_parkable()) {}

void Completion::notify() {
  if (fiber_ != nullptr) {
    Fiber* fiber = fiber_;
    // The second of the two arrivals lets the fiber run again.
    if (arrivals_.fetch_add(1, std::memory_order_acq_rel) == 1) {
      fiber->scheduler()->make_ready(fiber);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  notified_.notify_one();
}

void Completion::wait() {
  if (fiber_ != nullptr) {
    // The notifying side has already arrived: nothing to wait for.
    if (arrivals_.load(std::memory_order_acquire) == 1) return;
    fiber_->park(&arrivals_);
    return;
  }
  ScopedBlocking waiting;
  std::unique_lock<std::mutex> lock(mutex_);
  notified_.wait(lock, [this] { return done_; });
}

}  // namespace brivel
