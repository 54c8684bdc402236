/*
 * Ties memory that host code holds to the bounds of one Lua state, and hands finished strings to
 * Lua without a longjmp past live C++ objects. The charge classes forward to the state's
 * host-memory functions. push_text wraps push_string_protected and reports what lies on top of the
 * stack; raise_unless_result turns that into a Lua error later, after the caller's objects are
 * destroyed.
 */
#include "lua_modules/host/host_memory.h"

#include "lua/errors.h"
#include "lua/state.h"

namespace brivel::lua_modules {

namespace {

// Registry slot that carries the string out of the protected call (whose
// results lua_cpcall drops). Its address is the key.
const char kPushedStringKey = 0;

void* pushed_string_key() { return const_cast<char*>(&kPushedStringKey); }

int push_into_registry(lua_State* L) {
  const auto* bytes = static_cast<const std::string_view*>(lua_touserdata(L, 1));
  lua_pushlightuserdata(L, pushed_string_key());
  lua_pushlstring(L, bytes->data(), bytes->size());
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace

bool StateMemory::charge(std::size_t bytes) { return lua::charge_host_memory(L_, bytes); }

void StateMemory::release(std::size_t bytes) { lua::release_host_memory(L_, bytes); }

std::size_t StateMemory::left() const { return lua::host_memory_left(L_); }

HostMemoryCharge::HostMemoryCharge(lua_State* L, std::size_t bytes)
    : L_(L), bytes_(bytes), ok_(lua::charge_host_memory(L, bytes)) {}

HostMemoryCharge::~HostMemoryCharge() {
  // A refused charge counted nothing, so releasing it would give back bytes that were never
  // charged.
  if (ok_) lua::release_host_memory(L_, bytes_);
}

bool push_string_protected(lua_State* L, std::string_view bytes) {
  if (lua_cpcall(L, push_into_registry, &bytes) != 0) return false;
  // Reading the slot and clearing an existing key allocate nothing.
  lua_pushlightuserdata(L, pushed_string_key());
  // Replaces the key with the string, which stays on the stack as the result while the slot is
  // cleared above it.
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, pushed_string_key());
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return true;
}

Pushed push_text(lua_State* L, std::string_view text, Pushed what) {
  return push_string_protected(L, text) ? what : Pushed::kLuaError;
}

void raise_unless_result(lua_State* L, Pushed pushed) {
  if (pushed == Pushed::kFailure) lua::raise_top_as_error(L);
  if (pushed == Pushed::kLuaError) lua_error(L);
}

}  // namespace brivel::lua_modules
