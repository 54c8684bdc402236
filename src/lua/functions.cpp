/*
 * Builds Lua tables from lists of C functions that end at a null name, counting the entries first
 * so that the table is sized once.
 */
#include "lua/functions.h"

namespace brivel::lua {

int function_count(const luaL_Reg* functions) {
  int count = 0;
  for (const luaL_Reg* f = functions; f->name != nullptr; ++f) ++count;
  return count;
}

void set_functions(lua_State* L, const luaL_Reg* functions) {
  for (const luaL_Reg* f = functions; f->name != nullptr; ++f) {
    lua_pushstring(L, f->name);
    lua_pushcfunction(L, f->func);
    // Name and function lie above the table, hence -3.
    lua_rawset(L, -3);
  }
}

void push_function_table(lua_State* L, const luaL_Reg* functions, int extra_fields) {
  lua_createtable(L, 0, function_count(functions) + extra_fields);
  set_functions(L, functions);
}

}  // namespace brivel::lua
