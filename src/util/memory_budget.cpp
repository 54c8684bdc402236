/*
 * Keeps a lock-free count of bytes in use against a limit taken from the machine's or the cgroup's
 * memory. Each successful try_charge needs a release of the same size.
 */
#include "util/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "util/cgroup.h"

namespace brivel {

namespace {

std::size_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // Assumes 4 GiB when the system gives no usable answer.
  if (pages <= 0 || page_size <= 0) return std::size_t{4} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace

std::size_t MemoryBudget::process_memory() {
  std::size_t memory = physical_memory();
  if (std::optional<std::size_t> limit = cgroup::memory_limit()) memory = std::min(memory, *limit);
  return memory;
}

// Dividing first keeps the product from overflowing.
std::size_t MemoryBudget::default_limit() { return process_memory() / 4 * 3; }

MemoryBudget& MemoryBudget::service() {
  static MemoryBudget budget(default_limit());
  return budget;
}

bool MemoryBudget::try_charge(std::size_t bytes) {
  std::size_t limit = this->limit();
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  do {
    // Written as a subtraction because `used + bytes` could wrap; the first test keeps `limit -
    // bytes` from going below zero. A failed exchange reloads `used`, and the test runs again.
    if (bytes > limit || used > limit - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace brivel
