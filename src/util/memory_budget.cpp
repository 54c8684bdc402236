#include "util/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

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

// The process's cgroup path for the v2 hierarchy ("0::/path") or for the
// v1 memory controller ("4:memory:/path"), as /proc/self/cgroup gives it.
std::string own_cgroup_path(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (v2 && line.rfind("0::", 0) == 0) return line.substr(3);
    if (!v2) {
      std::size_t first = line.find(':');
      std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      std::string_view controllers(line.data() + first + 1, second - first - 1);
      while (!controllers.empty()) {
        std::size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == "memory") return line.substr(second + 1);
        controllers.remove_prefix(comma == std::string_view::npos ? controllers.size() : comma + 1);
      }
    }
  }
  return {};
}

// The lowest limit set on `path` or any cgroup above it: a limit on a
// parent binds its children as well. Where the hierarchy is mounted with
// the process's own cgroup as its root (a container), the walk starts at
// a path that does not exist and reads the root's file.
std::size_t lowest_limit_upwards(const std::string& mount, std::string path, const char* file) {
  std::size_t lowest = 0;
  for (;;) {
    std::size_t v = read_cgroup_limit((mount + path + "/" + file).c_str());
    if (v != 0 && (lowest == 0 || v < lowest)) lowest = v;
    if (path.empty() || path == "/") break;
    std::size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return lowest;
}

std::size_t cgroup_limit() {
  if (std::size_t v = lowest_limit_upwards("/sys/fs/cgroup", own_cgroup_path(true), "memory.max")) {
    return v;
  }
  return lowest_limit_upwards("/sys/fs/cgroup/memory", own_cgroup_path(false),
                              "memory.limit_in_bytes");
}

std::size_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{4} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

}  // namespace

std::size_t MemoryBudget::process_memory() {
  std::size_t memory = physical_memory();
  if (std::size_t limit = cgroup_limit()) memory = std::min(memory, limit);
  return memory;
}

std::size_t MemoryBudget::default_limit() { return process_memory() / 4 * 3; }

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
