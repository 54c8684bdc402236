#include "util/cgroup.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace brivel::cgroup {

namespace {

constexpr const char* kMount = "/sys/fs/cgroup";

// The process's cgroup path: v2's ("0::/path") when `controller` is null,
// else the v1 hierarchy that holds `controller` ("4:memory:/path").
std::optional<std::string> own_path(const char* controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    std::size_t first = line.find(':');
    std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string_view controllers(line.data() + first + 1, second - first - 1);
    if (controller == nullptr) {
      if (line.compare(0, first, "0") == 0 && controllers.empty()) return line.substr(second + 1);
      continue;
    }
    while (!controllers.empty()) {
      std::size_t comma = controllers.find(',');
      if (controllers.substr(0, comma) == controller) return line.substr(second + 1);
      controllers.remove_prefix(comma == std::string_view::npos ? controllers.size() : comma + 1);
    }
  }
  return std::nullopt;
}

// The lowest value `read` finds in the cgroup folder at `path` under
// `mount` or any above it. Where the hierarchy is mounted with the
// process's own cgroup as its root (a container), the walk starts at a
// folder that does not exist and ends at the root's.
std::optional<std::size_t> lowest_upwards(
    const std::string& mount, std::string path,
    const std::function<std::optional<std::size_t>(const std::string& dir)>& read) {
  std::optional<std::size_t> lowest;
  for (;;) {
    std::optional<std::size_t> v = read(mount + path);
    if (v && (!lowest || *v < *lowest)) lowest = v;
    if (path.empty() || path == "/") break;
    std::size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return lowest;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The file's first word as a count; none for "max", a missing file, a
// negative number (v1's -1) or v1's "no limit" value near 2^63.
std::optional<std::uint64_t> read_word(const std::string& path, int word = 0) {
  std::ifstream in(path);
  std::string text;
  for (int i = 0; i <= word; ++i) {
    if (!(in >> text)) return std::nullopt;
  }
  std::optional<std::uint64_t> value = parse_count(text);
  if (!value || *value == 0 || *value >= (1ULL << 62)) return std::nullopt;
  return value;
}

std::optional<std::size_t> cpus_for(std::optional<std::uint64_t> quota,
                                    std::optional<std::uint64_t> period) {
  if (!quota || !period) return std::nullopt;
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

}  // namespace

std::optional<std::size_t> memory_limit() {
  if (auto path = own_path(nullptr)) {
    auto v = lowest_upwards(kMount, *path, [](const std::string& dir) -> std::optional<std::size_t> {
      return read_word(dir + "/memory.max");
    });
    if (v) return v;
  }
  return lowest_upwards(std::string(kMount) + "/memory", own_path("memory").value_or(""),
                        [](const std::string& dir) -> std::optional<std::size_t> {
                          return read_word(dir + "/memory.limit_in_bytes");
                        });
}

std::optional<std::size_t> cpu_quota() {
  if (auto path = own_path(nullptr)) {
    auto v = lowest_upwards(kMount, *path, [](const std::string& dir) {
      return cpus_for(read_word(dir + "/cpu.max", 0), read_word(dir + "/cpu.max", 1));
    });
    if (v) return v;
  }
  // v1 mounts the controller as "cpu,cpuacct" or as "cpu".
  for (const char* mount : {"/cpu,cpuacct", "/cpu"}) {
    auto v = lowest_upwards(std::string(kMount) + mount, own_path("cpu").value_or(""),
                            [](const std::string& dir) {
                              return cpus_for(read_word(dir + "/cpu.cfs_quota_us"),
                                              read_word(dir + "/cpu.cfs_period_us"));
                            });
    if (v) return v;
  }
  return std::nullopt;
}

}  // namespace brivel::cgroup

namespace brivel {

std::size_t usable_cpus() {
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    cpus = std::max(1, CPU_COUNT(&mask));
  }
  if (std::optional<std::size_t> quota = cgroup::cpu_quota()) cpus = std::min(cpus, *quota);
  return std::max<std::size_t>(cpus, 1);
}

}  // namespace brivel
