#pragma once
// Ownership of a LuaJIT state and the few values every state carries.
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "util/status.h"

namespace brivel::lua {

// Upper bound on the memory one state may hold, host buffers included
// (LAMBDA_MEMORY_LIMIT). It turns a runaway allocation (string.rep of
// gigabytes) into Lua's "not enough memory" error instead of exhausting the
// machine. Every state also draws on MemoryBudget::service().
inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{1} << 30;

class Arena;

// Something a host object holds outside Lua memory (a socket, a WebAssembly
// store, a curl handle). Its object's __gc deletes it; a script can remove
// __gc from the metatable, so whatever is left when the state closes is
// deleted then, after lua_close: a destructor must not use the lua_State.
// Adopted resources are deleted in reverse order of adoption.
class HostResource {
 public:
  HostResource() = default;
  // Leaves the owning state's list and gives back the memory still charged.
  virtual ~HostResource();
  HostResource(const HostResource&) = delete;
  HostResource& operator=(const HostResource&) = delete;

  // Memory held by this resource, counted like charge_host_memory (and
  // safe to give back in the destructor). False past a bound; not counted
  // (and true) when the resource was not adopted by one of our states.
  bool charge_memory(std::size_t bytes);
  void release_memory(std::size_t bytes);
  std::size_t charged_memory() const { return charged_; }
  // False for a resource of a state made elsewhere (not a lua::State),
  // which nothing counts or closes.
  bool adopted() const { return owner_ != nullptr; }

 private:
  friend class Arena;
  Arena* owner_ = nullptr;
  HostResource* prev_ = nullptr;
  HostResource* next_ = nullptr;
  std::size_t charged_ = 0;
};

// Hands `resource` to the state: deleted at the latest when it closes.
void adopt_host_resource(lua_State* L, HostResource* resource);

// Counts `bytes` of host memory made for this state's script against its
// limit and the service budget; false (nothing counted) when either would be
// passed. Give the bytes back with release_host_memory before the state
// closes.
bool charge_host_memory(lua_State* L, std::size_t bytes);
void release_host_memory(lua_State* L, std::size_t bytes);
// Host memory that this state may still take, within both bounds.
std::size_t host_memory_left(lua_State* L);

// The error text of a run stopped at its deadline.
inline constexpr const char* kRunTimeExceeded = "run time limit exceeded";
// The error text when memory for a script runs out: the text Lua gives for
// its own allocations, which host code uses for the memory it counts.
inline constexpr const char* kNotEnoughMemory = "not enough memory";

// The run-time limit of the call that owns the state (none by default), and
// an optional flag that is set once nobody waits for the call any more.
using Deadline = std::chrono::steady_clock::time_point;
void set_deadline(lua_State* L, std::optional<Deadline> deadline,
                  const std::atomic<bool>* abandoned = nullptr);
std::optional<Deadline> deadline(lua_State* L);
// True once the deadline has passed or the call was abandoned; host code
// that loops on the script's behalf (a WebAssembly call) checks it and stops.
bool run_time_expired(lua_State* L);

// Userdata whose block needs no finalizer: plain bytes, or a pointer to a
// HostResource that the state deletes when the call ends. Every other
// userdata the host makes (lua_newuserdata) tells the state that objects
// with finalizers may exist, and the call's end then closes the state to
// run them, as lua_close always did.
void* new_plain_userdata(lua_State* L, std::size_t size);
// Notes that the script made objects that may have finalizers (newproxy,
// files): the call's end closes the state to run them.
void note_finalizers(lua_State* L);
// True once objects with finalizers may exist in this call (always for a
// state made elsewhere, which nothing tracks).
bool may_have_finalizers(lua_State* L);

// True when the native stack the caller runs on has less than the room a
// nested call into Lua may need. Host functions that call back into Lua or
// recurse check it and raise raise_stack_overflow instead of crashing.
bool native_stack_low();
// Lower still: not even an error handler may go on.
bool native_stack_exhausted();
// Raises "C stack overflow" at the position of the first Lua function from
// `level` up.
[[noreturn]] void raise_stack_overflow(lua_State* L, int level = 0);

// A LuaJIT state over an allocator of its own: small blocks come from
// per-state size classes carved out of chunks that each thread recycles,
// large blocks from malloc. A state lives for one call and is used by one
// thread at a time (a call parked on a store wait may go on on another), so
// the allocator needs no locks; closing the state hands its chunks to the
// closing thread's spares whole instead of freeing thousands of blocks one
// by one.
class State {
 public:
  explicit State(std::size_t memory_limit = kDefaultMemoryLimit);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  lua_State* get() const { return L_; }
  explicit operator bool() const { return L_ != nullptr; }
  std::size_t bytes_in_use() const;
  // Heap bytes the state's allocator holds, whatever the script uses of them.
  std::size_t bytes_held() const;

 private:
  friend class ReusableState;

  std::unique_ptr<Arena> arena_;
  lua_State* L_ = nullptr;
};

// A state prepared once and handed to one call after another, each time
// exactly as it was right after preparation: globals, package.loaded,
// metatables and registry as prepared, nothing left of the call before.
// Between calls the state is closed as usual (finalizers run, JIT code and
// host resources are freed) and its arena's image is copied back, which
// costs microseconds where preparing costs a hundred. Used by one call at
// a time; keep one per worker fiber.
class ReusableState {
 public:
  // Prepares a new state (opens libraries, registers modules); runs once,
  // and again after a state could not be prepared.
  using Prepare = Status (*)(lua_State* L);
  explicit ReusableState(Prepare prepare);
  ~ReusableState();
  ReusableState(const ReusableState&) = delete;
  ReusableState& operator=(const ReusableState&) = delete;

  // The state for one call, with `memory_limit`; the preparation's failure
  // when the state cannot be made.
  Result<lua_State*> begin_call(std::size_t memory_limit);
  // After the call, on every path.
  void end_call();
  // Heap bytes the prepared state holds between calls (0 before the first).
  std::size_t bytes_held() const { return state_ ? state_->bytes_held() : 0; }

#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds close and prepare a state per call, so that every Lua
  // block stays a malloc block of its own for AddressSanitizer to watch.
  static constexpr bool kRestoreImages = false;
#else
  static constexpr bool kRestoreImages = true;
#endif

 private:
  Prepare prepare_;
  std::unique_ptr<State> state_;  // null until prepared, and after a failure
};

// Frees the memory the calling thread keeps warm for the next state it
// makes; states made later take it from the heap again.
void release_thread_spare_memory();
// Heap bytes held by the allocators of all states (State::bytes_held summed).
std::size_t all_states_bytes_held();

// The null value: a light userdata holding a null pointer.
inline void push_null(lua_State* L) { lua_pushlightuserdata(L, nullptr); }
inline bool is_null(lua_State* L, int idx) {
  return lua_type(L, idx) == LUA_TLIGHTUSERDATA && lua_touserdata(L, idx) == nullptr;
}

// The array marker: one metatable per state whose only field is
// __metatable = false. Created on first use.
void push_array_marker(lua_State* L);
// True when the table at idx carries this state's array marker.
bool has_array_marker(lua_State* L, int idx);

}  // namespace brivel::lua
