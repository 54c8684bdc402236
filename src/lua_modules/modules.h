#pragma once
// Entry points of the host Lua modules. Each is a lua_CFunction meant to be
// run in protected mode (lua_cpcall) on a freshly prepared state; it
// registers its modules in package.loaded / package.preload and may raise a
// Lua error.
#include <lua.hpp>

namespace brivel::lua_modules {

// crc16 into package.loaded.
int open_crc16(lua_State* L);
// The socket family: socket.dns, socket.headers, ltn12, mime, socket.url,
// socket.except, socket.core, socket.http, socket (in that order).
int open_socket(lua_State* L);
// wasmer into package.loaded.
int open_wasmer(lua_State* L);

}  // namespace brivel::lua_modules
