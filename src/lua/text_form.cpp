/*
 * Turns one Lua value into display text, chosen by its type. text_form handles the plain types
 * itself and sends tables, functions, threads and ordinary userdata to object_text, which consults
 * the metatable and may run a script's __tostring through call_tostring. The error of a failing
 * __tostring comes back as a Status. On return the helpers leave the Lua stack at the height they
 * found it.
 */
#include "lua/text_form.h"

#include "lua/state.h"

#include <cinttypes>
#include <cstdio>

#include "lua/errors.h"
#include "util/number_format.h"
#include "util/utf8.h"

namespace brivel::lua {

namespace {

std::string number_text(double x) {
  if (auto i = integer_class(x)) return std::to_string(*i);
  return format_positional(x);
}

std::string pointer_text(const void* p) {
  // "0x", the 16 digits of a 64-bit pointer and the terminator take 19 bytes.
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return buf;
}

// Calls __tostring(value) in protected mode. A __tostring that prints its
// own value recurses through here, and lua_pcall is not checked like
// lua_call: stop while there is native stack left.
Result<std::string> call_tostring(lua_State* L, int idx) {
  if (native_stack_low()) return Status::Internal("C stack overflow");
  lua_pushvalue(L, -1);  // the metamethod (left on the stack by the caller)
  lua_pushvalue(L, idx);
  // The call consumes both copies and leaves one value, result or error, so a single pop on either
  // path restores the height that object_text's own lua_pop(L, 2) counts on.
  if (lua_pcall(L, 1, 1, 0) != 0) {
    std::string text = is_host_error(L, -1) ? std::string(host_error_text(L, -1))
                       : lua_isstring(L, -1) ? std::string(lua_tostring(L, -1))
                                             : std::string("error in __tostring");
    lua_pop(L, 1);
    return Status::Internal(std::move(text));
  }
  Result<std::string> out = Status::Internal("'__tostring' must return a string");
  if (lua_type(L, -1) == LUA_TSTRING) {
    std::size_t len = 0;
    // Taking the length keeps a result with embedded zero bytes whole.
    const char* s = lua_tolstring(L, -1, &len);
    out = std::string(s, len);
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    out = format_lua_number(lua_tonumber(L, -1));
  }
  lua_pop(L, 1);
  return out;
}

Result<std::string> object_text(lua_State* L, int idx) {
  std::string name = luaL_typename(L, idx);
  if (lua_getmetatable(L, idx)) {
    lua_getfield(L, -1, "__tostring");
    if (!lua_isnil(L, -1)) {
      Result<std::string> r = call_tostring(L, idx);
      lua_pop(L, 2);
      return r;
    }
    lua_pop(L, 1);
    lua_getfield(L, -1, "__name");
    // Only a string __name replaces the type name, and it is copied before the pop that may leave
    // Lua free to collect it.
    if (lua_type(L, -1) == LUA_TSTRING) name = lua_tostring(L, -1);
    lua_pop(L, 2);
  }
  return name + ": " + pointer_text(lua_topointer(L, idx));
}

}  // namespace

Result<std::string> text_form(lua_State* L, int idx) {
  // object_text pushes values before it reads idx again, so a relative index must become absolute:
  // with 3 values on the stack, -1 becomes 3. Pseudo-indices, at or below LUA_REGISTRYINDEX, stay
  // as given.
  if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
  switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return std::string("nil");
    case LUA_TBOOLEAN:
      return std::string(lua_toboolean(L, idx) ? "true" : "false");
    case LUA_TNUMBER:
      return number_text(lua_tonumber(L, idx));
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      std::string_view text(s, len);
      if (auto err = check_utf8(text)) {
        return Status::Internal(conversion_error("string", "String", err->to_string()));
      }
      return std::string(text);
    }
    case LUA_TLIGHTUSERDATA: {
      void* p = lua_touserdata(L, idx);
      if (p == nullptr) return std::string("null");
      return "lightuserdata: " + pointer_text(p);
    }
    case LUA_TUSERDATA:
      if (is_host_error(L, idx)) return std::string(host_error_text(L, idx));
      return object_text(L, idx);
    default:
      return object_text(L, idx);
  }
}

}  // namespace brivel::lua
