#pragma once
// The memory that every call of the service draws from: Lua states and the
// host buffers their scripts make (WebAssembly memories, HTTP bodies,
// returned events, uploads). One lambda that allocates without end must fail
// on its own instead of taking the machine, and with it every other call.
#include <atomic>
#include <cstddef>

namespace brivel {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  // The process-wide budget. Its limit starts as default_limit().
  static MemoryBudget& service();
  // The lower of physical memory and the cgroup limit of the process (v2
  // memory.max, v1 memory.limit_in_bytes, the lowest on the way up).
  static std::size_t process_memory();
  // Three quarters of process_memory().
  static std::size_t default_limit();

  void set_limit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

  // Takes `bytes` from the budget; false (and nothing taken) past the limit.
  bool try_charge(std::size_t bytes);
  void release(std::size_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace brivel
