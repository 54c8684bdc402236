#include "lua/userdata.h"

namespace brivel::lua {

namespace {

void push_kind_metatable(lua_State* L, const void* kind) {
  lua_pushlightuserdata(L, const_cast<void*>(kind));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

}  // namespace

void push_host_metatable(lua_State* L, const void* kind, const MetatableRecipe& recipe) {
  push_kind_metatable(L, kind);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  recipe.make(L, recipe.context, recipe.gc);
  lua_pushlightuserdata(L, const_cast<void*>(kind));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

HostBlock* push_host_block(lua_State* L, const void* kind, const MetatableRecipe& recipe) {
  auto* block = static_cast<HostBlock*>(new_plain_userdata(L, sizeof(HostBlock)));
  block->owner = nullptr;
  block->value = nullptr;
  push_host_metatable(L, kind, recipe);
  lua_setmetatable(L, -2);
  return block;
}

void* push_host_block_with_value(lua_State* L, const void* kind, const MetatableRecipe& recipe,
                                 std::size_t size) {
  auto* block = static_cast<HostBlock*>(new_plain_userdata(L, sizeof(HostBlock) + size));
  block->owner = nullptr;
  block->value = block + 1;
  push_host_metatable(L, kind, recipe);
  lua_setmetatable(L, -2);
  return block->value;
}

void set_host_value(lua_State* L, HostBlock* block, HostResource* owner, void* value) {
  adopt_host_resource(L, owner);
  block->owner = owner;
  block->value = value;
}

void* host_value(lua_State* L, int idx, const void* kind) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
  push_kind_metatable(L, kind);
  bool ours = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  if (!ours) return nullptr;
  return static_cast<HostBlock*>(lua_touserdata(L, idx))->value;
}

int collect_host_value(lua_State* L, const void* kind) {
  if (host_value(L, 1, kind) == nullptr) return 0;
  auto* block = static_cast<HostBlock*>(lua_touserdata(L, 1));
  HostResource* owner = block->owner;
  block->owner = nullptr;
  block->value = nullptr;
  delete owner;
  return 0;
}

}  // namespace brivel::lua
