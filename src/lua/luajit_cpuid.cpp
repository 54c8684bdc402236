// LuaJIT probes the CPU with CPUID every time a state opens the `jit`
// library. On a virtual machine CPUID traps to the hypervisor and costs
// microseconds, a noticeable share of preparing a fresh state per call. The
// answers never change while the process runs, so the link wraps LuaJIT's
// probe (-Wl,--wrap=lj_vm_cpuid, see the top-level CMakeLists.txt) with this
// per-thread cache.
#include <cstdint>
#include <cstring>

extern "C" int __real_lj_vm_cpuid(std::uint32_t leaf, std::uint32_t regs[4]);
extern "C" int __wrap_lj_vm_cpuid(std::uint32_t leaf, std::uint32_t regs[4]);

namespace {

struct CpuidAnswer {
  std::uint32_t leaf;
  int supported;
  std::uint32_t regs[4];
};

constexpr int kCachedLeaves = 8;  // LuaJIT asks for three

struct CpuidCache {
  CpuidAnswer answers[kCachedLeaves];
  int count = 0;
};

thread_local CpuidCache t_cache;

}  // namespace

extern "C" int __wrap_lj_vm_cpuid(std::uint32_t leaf, std::uint32_t regs[4]) {
  CpuidCache& cache = t_cache;
  for (int i = 0; i < cache.count; ++i) {
    if (cache.answers[i].leaf == leaf) {
      std::memcpy(regs, cache.answers[i].regs, sizeof cache.answers[i].regs);
      return cache.answers[i].supported;
    }
  }
  int supported = __real_lj_vm_cpuid(leaf, regs);
  if (cache.count < kCachedLeaves) {
    CpuidAnswer& answer = cache.answers[cache.count++];
    answer.leaf = leaf;
    answer.supported = supported;
    std::memcpy(answer.regs, regs, sizeof answer.regs);
  }
  return supported;
}
