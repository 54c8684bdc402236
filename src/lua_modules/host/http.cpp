// socket.http: request(url), one GET returning the body text and status.
#include "lua/args.h"
#include "lua/errors.h"
#include "lua/functions.h"
#include "lua/state.h"
#include "lua_modules/host/host_memory.h"
#include "lua_modules/host/host_modules.h"
#include "lua_modules/host/http_client.h"

namespace brivel::lua_modules {

namespace {

// Runs the request and pushes its body, or the failure text. The body stays
// charged to the state until Lua holds its copy; the block ends before
// anything raises, so the charge is given back on every path.
Pushed request_and_push(lua_State* L, std::string_view url, long& status) {
  StateMemory memory(L);
  HttpOptions options;
  options.memory = &memory;
  options.deadline = lua::deadline(L);
  options.stopped = [L] { return lua::run_time_expired(L); };  // the call may be abandoned
  Result<HttpResponse> response = http_get(url, options);
  if (!response.ok()) return push_text(L, response.status().message, Pushed::kFailure);
  status = response->status;
  return push_text(L, response->body.view(), Pushed::kResult);
}

int http_request(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) {
    lua::raise_error(L, "Non-string request argument is not yet supported");
  }
  std::size_t len = 0;
  const char* url = lua_tolstring(L, 1, &len);
  long status = 0;
  raise_unless_result(L, request_and_push(L, std::string_view(url, len), status));
  lua_pushinteger(L, status);
  return 2;
}

}  // namespace

void push_http_module(lua_State* L) {
  static const luaL_Reg functions[] = {{"request", http_request}, {nullptr, nullptr}};
  lua::push_function_table(L, functions);
}

}  // namespace brivel::lua_modules
