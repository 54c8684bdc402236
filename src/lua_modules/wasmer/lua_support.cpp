#include "lua_modules/wasmer/lua_support.h"

#include <cmath>
#include <new>

#include "lua_modules/wasmer/runtime.h"

namespace brivel::lua_modules::wasmer {

namespace {

constexpr const char* kRecyclerKey = "wasmer.ref_recycler";
constexpr const char* kFactoryMarker = "__wasmer_factory";

struct RecyclerHolder {
  std::shared_ptr<RefRecycler> recycler;
};

int gc_recycler(lua_State* L) {
  auto* holder = static_cast<RecyclerHolder*>(lua_touserdata(L, 1));
  holder->~RecyclerHolder();
  return 0;
}

// Registers a new recycler holder and returns it.
RecyclerHolder* install_ref_recycler(lua_State* L) {
  void* block = lua_newuserdata(L, sizeof(RecyclerHolder));
  auto* holder = new (block) RecyclerHolder();
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, gc_recycler);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  try {
    holder->recycler = std::make_shared<RefRecycler>();
  } catch (...) {
  }
  if (!holder->recycler) lua::raise_out_of_memory(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kRecyclerKey);
  return holder;
}

// The state's recycler holder, made on first use: states that never turn a
// Lua function into a host function never need one. The registry keeps the
// holder alive, so the pointer stays valid after the pop.
RecyclerHolder* recycler_holder(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kRecyclerKey);
  auto* holder = static_cast<RecyclerHolder*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return holder ? holder : install_ref_recycler(L);
}

}  // namespace

void push_string_copy(lua_State* L, std::string_view text) {
  std::string copy;
  bool ok = false;
  try {
    copy.assign(text);
    ok = true;
  } catch (...) {
  }
  if (!ok) lua::raise_out_of_memory(L);
  push_string(L, copy);
}

int factory_offset(lua_State* L) {
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return 0;
  lua_getfield(L, -1, kFactoryMarker);
  bool is_factory = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return is_factory ? 1 : 0;
}

std::shared_ptr<LuaFunctionRef> make_function_ref(lua_State* L, int idx) {
  RecyclerHolder* holder = recycler_holder(L);
  RefRecycler* recycler = holder->recycler.get();
  // Hand back references whose holders are gone before taking a new one.
  while (!recycler->released.empty()) {
    int old = recycler->released.back();
    recycler->released.pop_back();
    luaL_unref(L, LUA_REGISTRYINDEX, old);
  }
  lua_pushvalue(L, idx);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  std::shared_ptr<LuaFunctionRef> fn;
  try {
    fn = std::make_shared<LuaFunctionRef>(holder->recycler, ref);
  } catch (...) {
  }
  if (!fn) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    lua::raise_out_of_memory(L);
  }
  return fn;
}

}  // namespace brivel::lua_modules::wasmer
