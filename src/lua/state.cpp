#include "lua/state.h"

#include <cstdlib>

namespace brivel::lua {

namespace {
const char kArrayMarkerKey = 0;
}  // namespace

void* State::allocate(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
  auto* acct = static_cast<Accounting*>(ud);
  if (new_size == 0) {
    std::free(ptr);
    acct->in_use -= ptr ? old_size : 0;
    return nullptr;
  }
  std::size_t old_counted = ptr ? old_size : 0;
  if (new_size > old_counted && acct->in_use - old_counted + new_size > acct->limit) {
    return nullptr;  // LuaJIT raises "not enough memory"
  }
  void* out = std::realloc(ptr, new_size);
  if (out != nullptr) acct->in_use = acct->in_use - old_counted + new_size;
  return out;
}

State::State(std::size_t memory_limit) : accounting_(std::make_unique<Accounting>()) {
  accounting_->limit = memory_limit;
  L_ = lua_newstate(&State::allocate, accounting_.get());
}

State::~State() {
  if (L_ != nullptr) lua_close(L_);
}

void push_array_marker(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

bool has_array_marker(lua_State* L, int idx) {
  if (!lua_getmetatable(L, idx)) return false;
  lua_pushlightuserdata(L, const_cast<char*>(&kArrayMarkerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

}  // namespace brivel::lua
