#pragma once
// What the process's control groups allow it: memory and CPU. Read from
// /sys/fs/cgroup for the cgroup /proc/self/cgroup names, under v2 or v1.
// A limit on a parent cgroup binds its children too, so each reading is the
// lowest on the way up from the process's own cgroup.
#include <cstddef>
#include <optional>

namespace brivel::cgroup {

// Bytes (v2 memory.max, v1 memory.limit_in_bytes); nullopt when unlimited.
std::optional<std::size_t> memory_limit();

// CPUs' worth of time per period (v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us), rounded up; nullopt when unlimited.
std::optional<std::size_t> cpu_quota();

}  // namespace brivel::cgroup

namespace brivel {

// The CPUs this process may use: the lower of the CPUs in its affinity mask
// and its cgroup's CPU quota; at least 1.
std::size_t usable_cpus();

}  // namespace brivel
