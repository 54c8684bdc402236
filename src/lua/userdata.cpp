/*
 * Creates, identifies and destroys userdata backed by C++ values. A class's metatable is built on
 * first demand and found again through the registry; host_value compares an object's metatable
 * with that entry before it reads the block. A block starts with null pointers and has a value
 * from set_host_value or push_host_block_with_value until collect_host_value clears it, so a null
 * value marks an object that is not yet, or no longer, usable.
 */
#include "lua/userdata.h"

#include <string>

namespace brivel::lua {

namespace {

void* class_key(const HostClass& cls) { return const_cast<HostClass*>(&cls); }

void push_registered_metatable(lua_State* L, const HostClass& cls) {
  lua_pushlightuserdata(L, class_key(cls));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// __index for classes with read-only fields: upvalue 1 is the methods table,
// upvalue 2 the class's field reader (self, key -> value or nil).
int index_with_fields(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_call(L, 2, 1);
  // Any answer but nil wins, false included, so a field hides a method of the same name.
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  return 1;
}

// The default __gc; upvalue 1 is the class's key.
int collect_by_class(lua_State* L) {
  const auto* cls = static_cast<const HostClass*>(lua_touserdata(L, lua_upvalueindex(1)));
  return collect_host_value(L, *cls);
}

// An empty or one-character name is fine: the test stops at the terminator at the latest.
bool is_metamethod(const char* name) { return name[0] == '_' && name[1] == '_'; }

void push_gc(lua_State* L, const HostClass& cls) {
  if (cls.gc != nullptr) {
    lua_pushcfunction(L, cls.gc);
    return;
  }
  lua_pushlightuserdata(L, class_key(cls));
  lua_pushcclosure(L, collect_by_class, 1);
}

// Both tables are made at their final size.
void make_metatable(lua_State* L, const HostClass& cls) {
  int method_count = 0;
  int metamethod_count = 0;
  for (const luaL_Reg* r = cls.methods; r != nullptr && r->name != nullptr; ++r) {
    ++(is_metamethod(r->name) ? metamethod_count : method_count);
  }
  lua_createtable(L, 0, metamethod_count + 3);  // plus __name, __gc, __index
  lua_pushstring(L, cls.name);
  lua_setfield(L, -2, "__name");
  // The method list is applied later, so an entry named "__gc" or "__name" in it replaces the
  // value set here.
  push_gc(L, cls);
  lua_setfield(L, -2, "__gc");
  if (cls.methods != nullptr || cls.fields != nullptr) {
    lua_createtable(L, 0, method_count);
    for (const luaL_Reg* r = cls.methods; r != nullptr && r->name != nullptr; ++r) {
      lua_pushcfunction(L, r->func);
      // With the function on top, the methods table is at -2 and the metatable at -3.
      lua_setfield(L, is_metamethod(r->name) ? -3 : -2, r->name);
    }
    if (cls.fields != nullptr) {
      lua_pushcfunction(L, cls.fields);
      // The closure takes the methods table and the reader off the stack as its upvalues, so the
      // metatable is at -2 for the next lua_setfield whether __index is a table or a function.
      lua_pushcclosure(L, index_with_fields, 2);
    }
    lua_setfield(L, -2, "__index");
  }
  if (cls.finish != nullptr) cls.finish(L);
}

HostBlock* new_block(lua_State* L, const HostClass& cls, std::size_t extra) {
  auto* block = static_cast<HostBlock*>(new_plain_userdata(L, sizeof(HostBlock) + extra));
  // Userdata memory arrives uninitialised. Both pointers are cleared before the metatable, and
  // with it __gc, is attached, so an object collected without ever getting a value is seen as
  // empty.
  block->owner = nullptr;
  block->value = nullptr;
  push_class_metatable(L, cls);
  lua_setmetatable(L, -2);
  return block;
}

}  // namespace

void push_class_metatable(lua_State* L, const HostClass& cls) {
  push_registered_metatable(L, cls);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  make_metatable(L, cls);
  lua_pushlightuserdata(L, class_key(cls));
  // The registry gets a copy; the original stays on top as the result.
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

HostBlock* push_host_block(lua_State* L, const HostClass& cls) { return new_block(L, cls, 0); }

void* push_host_block_with_value(lua_State* L, const HostClass& cls, std::size_t size) {
  HostBlock* block = new_block(L, cls, size);
  // The data starts right behind the header, 16 bytes in with 64-bit pointers. owner stays null.
  block->value = block + 1;
  return block->value;
}

void set_host_class(lua_State* L, int idx, const HostClass& cls) {
  // Pushing the metatable shifts relative indices: with 2 values on the stack, -1 must become 2,
  // or it would then name the metatable itself.
  idx = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
  push_class_metatable(L, cls);
  lua_setmetatable(L, idx);
}

void set_host_value(lua_State* L, HostBlock* block, HostResource* owner, void* value) {
  adopt_host_resource(L, owner);
  block->owner = owner;
  block->value = value;
}

void* host_value(lua_State* L, int idx, const HostClass& cls) {
  // Without a metatable lua_getmetatable pushes nothing, so this return needs no pop; past it, two
  // metatables are on the stack.
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
  push_registered_metatable(L, cls);
  bool ours = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  if (!ours) return nullptr;
  return static_cast<HostBlock*>(lua_touserdata(L, idx))->value;
}

int collect_host_value(lua_State* L, const HostClass& cls) {
  if (host_value(L, 1, cls) == nullptr) return 0;
  auto* block = static_cast<HostBlock*>(lua_touserdata(L, 1));
  // The block is emptied before the delete, so a repeated __gc finds a null value and returns
  // early instead of deleting the owner twice.
  HostResource* owner = block->owner;
  block->owner = nullptr;
  block->value = nullptr;
  delete owner;
  return 0;
}

void raise_class_arg_error(lua_State* L, int idx, std::string_view function, const HostClass& cls,
                           bool is_self) {
  std::string cause = conversion_error(conversion_type_name(L, idx), cls.name);
  raise_owned_arg_error(L, idx, function, cause, is_self);
}

}  // namespace brivel::lua
