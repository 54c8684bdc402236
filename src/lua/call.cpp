#include "lua/call.h"

#include <cctype>
#include <new>
#include <string>
#include <string_view>

#include "lua/errors.h"
#include "lua/state.h"

namespace brivel::lua {

namespace {

// Pushes the plain text of an error value without running metamethods, so
// the handler itself cannot fail on a hostile value.
void push_error_body(lua_State* L, int idx) {
  if (is_host_error(L, idx)) {
    std::string_view text = host_error_text(L, idx);
    lua_pushlstring(L, text.data(), text.size());
    return;
  }
  lua_pushliteral(L, "runtime error: ");
  switch (lua_type(L, idx)) {
    case LUA_TSTRING:
    case LUA_TNUMBER:
      lua_pushvalue(L, idx);
      lua_tostring(L, -1);
      break;
    case LUA_TNIL:
    case LUA_TNONE:
      lua_pushliteral(L, "nil");
      break;
    case LUA_TBOOLEAN:
      lua_pushstring(L, lua_toboolean(L, idx) ? "true" : "false");
      break;
    default:
      lua_pushfstring(L, "%s: %p", luaL_typename(L, idx), lua_topointer(L, idx));
  }
  lua_concat(L, 2);
}

// LuaJIT shows a C function or builtin without a name as "[C]: at
// 0x55e9..." or "[builtin#19]: at 0x55e9...", the address of the host's
// code: sent to callers, that would tell anyone probing for memory faults
// where the service is loaded. Such frames read "[C]: ?" instead, the
// classic form for an unnamed C function. Only a traceback line that ends
// in the address is rewritten; a Lua function's line never ends that way.
std::string without_host_addresses(std::string_view traceback) {
  static constexpr std::string_view kAddress = ": at 0x";
  std::string out;
  out.reserve(traceback.size());
  std::size_t from = 0;
  while (from < traceback.size()) {
    std::size_t eol = traceback.find('\n', from);
    if (eol == std::string_view::npos) eol = traceback.size();
    std::string_view line = traceback.substr(from, eol - from);
    std::size_t at = line.rfind(kAddress);
    bool address_only = at != std::string_view::npos && at + kAddress.size() < line.size();
    for (std::size_t i = at + kAddress.size(); address_only && i < line.size(); ++i) {
      address_only = std::isxdigit(static_cast<unsigned char>(line[i])) != 0;
    }
    if (address_only && line.rfind("\t", 0) == 0) {
      out.append(line.substr(0, at));
      out += ": ?";
    } else {
      out.append(line);
    }
    if (eol < traceback.size()) out += '\n';
    from = eol + 1;
  }
  return out;
}

int push_host_traceback(lua_State* L) {
  luaL_traceback(L, L, nullptr, 1);  // from the frame that raised the error
  std::size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  std::string cleaned;
  try {
    cleaned = without_host_addresses({text, len});
  } catch (const std::bad_alloc&) {
    return 1;  // the traceback as it is; the call fails with a memory error anyway
  }
  lua_pop(L, 1);
  lua_pushlstring(L, cleaned.data(), cleaned.size());
  return 1;
}

int traceback_handler(lua_State* L) {
  // At the Lua stack's limit (a runaway recursion) there is no room for the
  // traceback: the error goes on as it is, rendered by error_status.
  if (!lua_checkstack(L, LUA_MINSTACK)) return 1;
  push_error_body(L, 1);
  lua_pushliteral(L, "\n");
  push_host_traceback(L);
  lua_concat(L, 3);
  return 1;
}

const char kTracebackHandlerKey = 0;

int make_traceback_handler(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kTracebackHandlerKey));
  lua_pushcfunction(L, traceback_handler);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Pushes the state's handler, made once inside a protected call: pushing a
// new C function allocates, and an allocation may raise.
bool push_traceback_handler(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kTracebackHandlerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  if (lua_cpcall(L, make_traceback_handler, nullptr) != 0) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushlightuserdata(L, const_cast<char*>(&kTracebackHandlerKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  return true;
}

}  // namespace

Status load_text(lua_State* L, std::string_view code, const char* chunk_name) {
  int rc = luaL_loadbufferx(L, code.data(), code.size(), chunk_name, "t");
  if (rc == 0) return Status::Ok();
  return error_status(L, rc);
}

Status load_compiled(lua_State* L, std::string_view bytecode, const char* chunk_name) {
  int rc = luaL_loadbufferx(L, bytecode.data(), bytecode.size(), chunk_name, "b");
  if (rc == 0) return Status::Ok();
  return error_status(L, rc);
}

Status pcall(lua_State* L, int nargs, int nresults) {
  int base = lua_gettop(L) - nargs;  // index of the function
  if (native_stack_low()) {
    lua_settop(L, base - 1);
    return Status::Internal("runtime error: C stack overflow");
  }
  if (!push_traceback_handler(L)) {
    lua_settop(L, base - 1);
    return Status::Internal("memory error: not enough memory");
  }
  lua_insert(L, base);
  int rc = lua_pcall(L, nargs, nresults, base);
  lua_remove(L, base);
  if (rc == 0) return Status::Ok();
  if (rc == LUA_ERRRUN) {
    std::size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    Status s = Status::Internal(text ? std::string(text, len) : "runtime error");
    lua_pop(L, 1);
    return s;
  }
  return error_status(L, rc);
}

Status error_status(lua_State* L, int status_code) {
  std::string detail;
  bool host = is_host_error(L, -1);
  if (host) {
    detail = std::string(host_error_text(L, -1));
  } else if (const char* s = lua_tostring(L, -1)) {
    detail = s;
  }
  lua_pop(L, 1);
  switch (status_code) {
    case LUA_ERRSYNTAX:
      return Status::Internal("syntax error: " + detail);
    case LUA_ERRMEM:
      return Status::Internal("memory error: " + detail);
    case LUA_ERRERR:
      return Status::Internal("runtime error: error in error handling");
    default:
      return Status::Internal(host ? detail : "runtime error: " + detail);
  }
}

}  // namespace brivel::lua
