// Entry point: builds the `wasmer` table of factories and registers it in
// package.loaded.
#include "lua/functions.h"
#include "lua_modules/modules.h"
#include "lua_modules/wasmer/objects.h"

namespace brivel::lua_modules {

namespace wasmer {

// A factory is an empty userdata whose metatable serves the methods: it
// holds nothing, so it needs no finalizer.
void add_factory(lua_State* L, const char* name, const luaL_Reg* methods) {
  lua::new_plain_userdata(L, 0);
  lua_createtable(L, 0, 3);
  lua_pushstring(L, name);
  lua_setfield(L, -2, "__name");
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, "__wasmer_factory");
  lua::push_function_table(L, methods);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_setfield(L, -2, name);
}

}  // namespace wasmer

int open_wasmer(lua_State* L) {
  lua_createtable(L, 0, 8);
  wasmer::register_store_module(L);
  wasmer::register_imports_exports(L);
  wasmer::register_memory_global(L);
  wasmer::register_value_pointer(L);

  // package.loaded is the registry's _LOADED table.
  luaL_findtable(L, LUA_REGISTRYINDEX, "_LOADED", 16);
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "wasmer");
  lua_pop(L, 2);
  return 0;
}

}  // namespace brivel::lua_modules
