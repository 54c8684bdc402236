// Entry point of the socket family: registers its nine modules in the order
// lambdas may depend on (socket.core requires socket.url while it is built;
// socket requires socket.core and socket.except).
//
// This runs for every state, so it only builds what a script can reach
// before calling anything: socket metatables come with the first socket.
#include <cstddef>

#include "lua_modules/host/host_modules.h"
#include "lua_modules/modules.h"

namespace brivel::lua_modules {

namespace {

// package.loaded[name] = (value made by push), with package.loaded at the
// absolute stack index `loaded`.
template <std::size_t N>
void set_loaded(lua_State* L, int loaded, const char (&name)[N], void (*push)(lua_State*)) {
  lua_pushlstring(L, name, N - 1);
  push(L);
  lua_rawset(L, loaded);
}

}  // namespace

int open_socket(lua_State* L) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_getfield(L, -2, "preload");
  const int loaded = lua_gettop(L) - 1;
  const int preload = loaded + 1;
  set_loaded(L, loaded, "socket.dns", push_dns_module);
  set_loaded(L, loaded, "socket.headers", push_headers_module);
  register_lua_source(L, preload, LuaSource::kLtn12);
  set_loaded(L, loaded, "mime", push_mime_module);
  register_lua_source(L, preload, LuaSource::kSocketUrl);
  register_lua_source(L, preload, LuaSource::kSocketExcept);
  lua_pushliteral(L, "socket.core");
  push_socket_core(L, loaded, preload);
  lua_rawset(L, loaded);
  set_loaded(L, loaded, "socket.http", push_http_module);
  register_lua_source(L, preload, LuaSource::kSocket);
  lua_pop(L, 3);
  return 0;
}

}  // namespace brivel::lua_modules
