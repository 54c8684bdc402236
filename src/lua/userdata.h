#pragma once
// Host objects as Lua userdata: one metatable per type and state, made on
// first use, and a block that holds the C++ value.
//
// Metamethods are reachable from Lua through getmetatable, so a script can
// call them with any value, or call __gc twice. get() therefore checks that
// it was given a live object of this very type, and __gc destroys the value
// only once.
//
// The value lives outside Lua memory, held by a HostResource that the state
// adopts: if __gc has not destroyed it by the end of the call (a script may
// keep the object, or remove __gc), the state deletes it then. The block in
// Lua memory only points at it and needs no finalizer of its own.
#include <lua.hpp>

#include <utility>

#include "lua/state.h"

namespace brivel::lua {

template <typename T>
class HostObject {
 public:
  // Fills the metatable on top of the stack (everything but __gc).
  using MetatableBuilder = void (*)(lua_State* L);

  // Pushes a new object holding `value`. Raises on memory errors.
  static void push(lua_State* L, T value, MetatableBuilder build) {
    push_metatable(L, build);
    auto* block = static_cast<Block*>(new_plain_userdata(L, sizeof(Block)));
    block->holder = nullptr;
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    // Made once the block exists, so that a memory error leaves nothing behind.
    block->holder = new Holder(std::move(value));
    adopt_host_resource(L, block->holder);
  }

  // The value of the object at idx, or nullptr when it is not a live object
  // of this type.
  static T* get(lua_State* L, int idx) {
    if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
    lua_pushlightuserdata(L, key());
    lua_rawget(L, LUA_REGISTRYINDEX);
    bool ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    if (!ours) return nullptr;
    auto* block = static_cast<Block*>(lua_touserdata(L, idx));
    return block->holder != nullptr ? &block->holder->value : nullptr;
  }

 private:
  struct Holder final : HostResource {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };
  struct Block {
    Holder* holder;  // nullptr once destroyed
  };

  static void* key() {
    static const char unique = 0;
    return const_cast<char*>(&unique);
  }

  static int collect(lua_State* L) {
    if (get(L, 1) != nullptr) {
      auto* block = static_cast<Block*>(lua_touserdata(L, 1));
      Holder* holder = block->holder;
      block->holder = nullptr;
      delete holder;
    }
    return 0;
  }

  static void push_metatable(lua_State* L, MetatableBuilder build) {
    lua_pushlightuserdata(L, key());
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_isnil(L, -1)) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 4);
    build(L);
    lua_pushcfunction(L, collect);
    lua_setfield(L, -2, "__gc");
    // Registered only once complete, so a memory error halfway leaves no
    // half-built metatable behind.
    lua_pushlightuserdata(L, key());
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
};

}  // namespace brivel::lua
