#pragma once
// Module tables: how host modules and classes hand their C functions to Lua.
#include <lua.hpp>

namespace brivel::lua {

// The number of entries of a null-terminated list.
int function_count(const luaL_Reg* functions);

// Sets each function of the null-terminated list as a field of the table
// on top of the stack (raw: the table is the module's own, new one).
void set_functions(lua_State* L, const luaL_Reg* functions);

// Pushes a new table holding the functions, with room for `extra_fields`
// more.
void push_function_table(lua_State* L, const luaL_Reg* functions, int extra_fields = 0);

}  // namespace brivel::lua
