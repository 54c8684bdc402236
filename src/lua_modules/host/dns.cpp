// socket.dns: name lookups. Failures raise the resolver's text.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lua/args.h"
#include "lua/errors.h"
#include "lua/functions.h"
#include "lua_modules/host/host_modules.h"
#include "lua_modules/host/net.h"
#include "scheduler/io_loop.h"

namespace brivel::lua_modules {

namespace {

// getaddrinfo(host): { {family = "inet"|"inet6", addr = "..."}, ... }, one
// entry per resolved address.
int dns_getaddrinfo(lua_State* L) {
  std::string_view host = lua::text_arg(L, 1, "getaddrinfo");
  lua_newtable(L);
  bool failed;
  {
    Result<net::AddressList> resolved =
        net::resolve(host, "0", AF_UNSPEC, SOCK_STREAM, /*passive=*/false);
    failed = !resolved.ok();
    if (failed) {
      // On the Lua stack, so that nothing is left to destroy when it is raised.
      const std::string& text = resolved.status().message;
      lua_pushlstring(L, text.data(), text.size());
    } else {
      int n = 0;
      for (const addrinfo* ai = resolved->first(); ai; ai = ai->ai_next) {
        net::AddressText text;
        if (!net::address_text(ai->ai_addr, ai->ai_addrlen, text)) continue;
        lua_createtable(L, 0, 2);
        lua_pushstring(L, text.family);
        lua_setfield(L, -2, "family");
        lua_pushlstring(L, text.host.data(), text.host.size());
        lua_setfield(L, -2, "addr");
        lua_rawseti(L, -2, ++n);
      }
    }
  }
  if (failed) lua::raise_error(L, lua_tostring(L, -1));
  return 1;
}

int dns_gethostname(lua_State* L) {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) lua::raise_error(L, std::strerror(io::last_errno()));
  lua_pushstring(L, name);
  return 1;
}

}  // namespace

void push_dns_module(lua_State* L) {
  static const luaL_Reg functions[] = {
      {"getaddrinfo", dns_getaddrinfo}, {"gethostname", dns_gethostname}, {nullptr, nullptr}};
  lua::push_function_table(L, functions);
}

}  // namespace brivel::lua_modules
