#include "util/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace brivel {

namespace {

// A limit read from a cgroup file: a number of bytes, or none ("max", a
// missing file, or v1's "no limit" value near 2^63).
std::size_t read_cgroup_limit(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || value == 0 || value >= (1ULL << 62)) return 0;
  return static_cast<std::size_t>(value);
}

// The cgroup of this process as /proc/self/cgroup gives it for v2 ("0::/path").
std::string own_cgroup_v2_path() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

std::size_t cgroup_limit() {
  std::string own = own_cgroup_v2_path();
  if (!own.empty()) {
    if (std::size_t v = read_cgroup_limit(("/sys/fs/cgroup" + own + "/memory.max").c_str())) return v;
  }
  if (std::size_t v = read_cgroup_limit("/sys/fs/cgroup/memory.max")) return v;
  return read_cgroup_limit("/sys/fs/cgroup/memory/memory.limit_in_bytes");
}

std::size_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{4} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace

std::size_t MemoryBudget::default_limit() {
  std::size_t memory = physical_memory();
  if (std::size_t limit = cgroup_limit()) memory = std::min(memory, limit);
  return memory / 4 * 3;
}

MemoryBudget& MemoryBudget::service() {
  static MemoryBudget budget(default_limit());
  return budget;
}

bool MemoryBudget::try_charge(std::size_t bytes) {
  std::size_t limit = this->limit();
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || used > limit - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace brivel
