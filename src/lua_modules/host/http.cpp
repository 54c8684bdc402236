// socket.http: request(url), one GET returning the body text and status.
#include "lua/errors.h"
#include "lua_modules/host/host_modules.h"
#include "lua_modules/host/http_client.h"
#include "lua_modules/host/lua_args.h"

namespace brivel::lua_modules {

namespace {

int http_request(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) {
    lua::raise_error(L, "Non-string request argument is not yet supported");
  }
  std::size_t len = 0;
  const char* url = lua_tolstring(L, 1, &len);
  bool ok;
  {
    Result<HttpResponse> response = http_get(std::string_view(url, len));
    ok = response.ok();
    if (ok) {
      lua_pushlstring(L, response->body.data(), response->body.size());
      lua_pushinteger(L, response->status);
    } else {
      lua_pushlstring(L, response.status().message.data(), response.status().message.size());
    }
  }
  if (!ok) raise_top_as_error(L);
  return 2;
}

}  // namespace

void push_http_module(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, http_request);
  lua_setfield(L, -2, "request");
}

}  // namespace brivel::lua_modules
