// Entry point of the socket family: registers its nine modules in the order
// lambdas may depend on (socket.core requires socket.url while it is built;
// socket requires socket.core and socket.except).
#include "lua_modules/host/host_modules.h"
#include "lua_modules/host/socket_object.h"
#include "lua_modules/modules.h"

namespace brivel::lua_modules {

namespace {

// package.loaded[name] = (value made by push)
void set_loaded(lua_State* L, const char* name, void (*push)(lua_State*)) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  push(L);
  lua_setfield(L, -2, name);
  lua_pop(L, 2);
}

}  // namespace

int open_socket(lua_State* L) {
  register_socket_metatables(L);
  set_loaded(L, "socket.dns", push_dns_module);
  set_loaded(L, "socket.headers", push_headers_module);
  register_lua_source(L, LuaSource::kLtn12);
  set_loaded(L, "mime", push_mime_module);
  register_lua_source(L, LuaSource::kSocketUrl);
  register_lua_source(L, LuaSource::kSocketExcept);
  set_loaded(L, "socket.core", push_socket_core);
  set_loaded(L, "socket.http", push_http_module);
  register_lua_source(L, LuaSource::kSocket);
  return 0;
}

}  // namespace brivel::lua_modules
