#pragma once
// Ownership of a LuaJIT state and the few values every state carries.
#include <lua.hpp>

#include <cstddef>
#include <memory>

namespace brivel::lua {

// Upper bound on the memory one state may hold. Lambdas have no limit of
// their own; this bound only turns a runaway allocation (string.rep of
// gigabytes) into Lua's "not enough memory" error instead of exhausting the
// machine.
inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{1} << 30;

class Arena;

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

 private:
  std::unique_ptr<Arena> arena_;
  lua_State* L_ = nullptr;
};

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
