#pragma once
// The pieces open_socket assembles, each pushing one module's table (or
// registering one Lua-source module) on a state.
#include <lua.hpp>

namespace brivel::lua_modules {

void push_dns_module(lua_State* L);      // socket.dns
void push_headers_module(lua_State* L);  // socket.headers
void push_mime_module(lua_State* L);     // mime
void push_http_module(lua_State* L);     // socket.http
// socket.core; `loaded` and `preload` are the absolute stack indexes of
// package.loaded, which must hold socket.dns and socket.headers, and
// package.preload, which must hold socket.url (required here).
void push_socket_core(lua_State* L, int loaded, int preload);

enum class LuaSource { kLtn12, kSocketUrl, kSocketExcept, kSocket };
// package.preload[name] = the module's loader, with package.preload at the
// absolute stack index `preload`.
void register_lua_source(lua_State* L, int preload, LuaSource source);

}  // namespace brivel::lua_modules
