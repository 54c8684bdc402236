// Calls inside LuaJIT that the link wraps (--wrap, see the top-level
// CMakeLists.txt), so nothing else changes.
//
// Every call from C into Lua (lua_call: string.gsub and table.sort
// callbacks, metamethods reached from C, require, load's reader, error
// handlers) goes through lj_vm_call and nests on the native stack. A script
// that recurses through such calls would overflow the worker's stack and end
// the process; the wrapper refuses the call with a Lua error while there is
// still room to raise it.
//
// Userdata made by host code may carry finalizers that must run when the
// call ends; lua_newuserdata notes that on the state (see
// lua::new_plain_userdata for the kind that needs none).
//
// Two things LuaJIT asks of the machine every time a state is made are
// answered from per-thread caches.
// Both are system round trips that cost microseconds on a virtual machine,
// a noticeable share of preparing the fresh state every call gets:
// - opening the `jit` library probes the CPU with CPUID, which traps to the
//   hypervisor. The answers never change while the process runs.
// - lua_newstate seeds the state's random generator with 32 bytes from the
//   getrandom system call. The bytes are now drawn from a per-thread pool
//   that getrandom fills 4 KiB at a time; each byte is handed out once, so
//   the seeds are as unpredictable as before.
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lua/state.h"
#include "scheduler/stack.h"

extern "C" {
void __real_lj_vm_call(lua_State* L, void* base, int nres1);
void* __real_lua_newuserdata(lua_State* L, std::size_t size);
void* __wrap_lua_newuserdata(lua_State* L, std::size_t size);
void __wrap_lj_vm_call(lua_State* L, void* base, int nres1);
int __real_lj_vm_cpuid(std::uint32_t leaf, std::uint32_t regs[4]);
int __wrap_lj_vm_cpuid(std::uint32_t leaf, std::uint32_t regs[4]);
long __real_syscall(long number, ...);
// LuaJIT calls syscall() only as syscall(SYS_getrandom, buffer, size, 0); any
// other call is passed on with the six argument registers the ABI allows.
long __wrap_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
}

namespace {

struct CpuidAnswer {
  std::uint32_t leaf;
  int supported;
  std::uint32_t regs[4];
};

struct CpuidCache {
  static constexpr int kLeaves = 8;  // LuaJIT asks for three
  CpuidAnswer answers[kLeaves];
  int count = 0;
};

thread_local CpuidCache t_cpuid;

struct RandomPool {
  static constexpr std::size_t kBytes = 4096;
  static constexpr long kLargestRequest = 256;
  unsigned char bytes[kBytes];
  std::size_t left = 0;  // unused bytes, at the end of `bytes`
};

thread_local RandomPool t_random;

// Fills `out` from the pool; false when getrandom cannot refill it.
bool draw_random(void* out, std::size_t size) {
  RandomPool& pool = t_random;
  if (pool.left < size) {
    long got = __real_syscall(SYS_getrandom, pool.bytes, RandomPool::kBytes, 0);
    if (got != static_cast<long>(RandomPool::kBytes)) return false;
    pool.left = RandomPool::kBytes;
  }
  unsigned char* next = pool.bytes + RandomPool::kBytes - pool.left;
  std::memcpy(out, next, size);
  std::memset(next, 0, size);
  pool.left -= size;
  return true;
}

}  // namespace

extern "C" int __wrap_lj_vm_cpuid(std::uint32_t leaf, std::uint32_t regs[4]) {
  CpuidCache& cache = t_cpuid;
  for (int i = 0; i < cache.count; ++i) {
    if (cache.answers[i].leaf == leaf) {
      std::memcpy(regs, cache.answers[i].regs, sizeof cache.answers[i].regs);
      return cache.answers[i].supported;
    }
  }
  int supported = __real_lj_vm_cpuid(leaf, regs);
  if (cache.count < CpuidCache::kLeaves) {
    CpuidAnswer& answer = cache.answers[cache.count++];
    answer.leaf = leaf;
    answer.supported = supported;
    std::memcpy(answer.regs, regs, sizeof answer.regs);
  }
  return supported;
}

extern "C" long __wrap_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  if (number == SYS_getrandom && a3 == 0 && a2 > 0 && a2 <= RandomPool::kLargestRequest &&
      draw_random(reinterpret_cast<void*>(a1), static_cast<std::size_t>(a2))) {
    return a2;
  }
  return __real_syscall(number, a1, a2, a3, a4, a5, a6);
}

namespace brivel::lua {

namespace {
// Room a nested call into Lua may use: one string.gsub level takes about
// 9 KiB, the parser of one chunk up to about 100 KiB, and host code entered
// from Lua walks nested values a few thousand levels deep.
constexpr std::ptrdiff_t kStackReserve = std::ptrdiff_t{1} << 20;
// The part of it that only error handlers may use.
constexpr std::ptrdiff_t kHandlerReserve = std::ptrdiff_t{512} << 10;

// Bytes of native stack left below the caller; PTRDIFF_MAX when unknown.
std::ptrdiff_t stack_left() {
  const char* low = current_stack_low();
  if (low == nullptr) return PTRDIFF_MAX;
  char probe = 0;
  const char* here = &probe;
  return here - low;
}
}  // namespace

bool native_stack_low() { return stack_left() < kStackReserve; }
bool native_stack_exhausted() { return stack_left() < kHandlerReserve; }

void raise_stack_overflow(lua_State* L, int level) {
  // The position of the innermost Lua function, as LuaJIT's own errors give it.
  lua_Debug ar;
  for (; lua_getstack(L, level, &ar); ++level) {
    if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
      lua_pushfstring(L, "%s:%d: C stack overflow", ar.short_src, ar.currentline);
      lua_error(L);
    }
  }
  lua_pushliteral(L, "C stack overflow");
  lua_error(L);
  __builtin_unreachable();
}

}  // namespace brivel::lua

extern "C" void __wrap_lj_vm_call(lua_State* L, void* base, int nres1) {
  // An error handler (xpcall's, or the host's traceback) runs where the
  // error was raised, deep on the stack: it may use the room kept for
  // raising, so that the overflow is reported instead of a failing handler.
  if (brivel::lua::native_stack_low() &&
      (lua_status(L) != LUA_ERRERR || brivel::lua::native_stack_exhausted())) {
    brivel::lua::raise_stack_overflow(L);
  }
  __real_lj_vm_call(L, base, nres1);
}

namespace brivel::lua {
void* new_plain_userdata(lua_State* L, std::size_t size) { return __real_lua_newuserdata(L, size); }
}  // namespace brivel::lua

extern "C" void* __wrap_lua_newuserdata(lua_State* L, std::size_t size) {
  brivel::lua::note_finalizers(L);
  return __real_lua_newuserdata(L, size);
}
