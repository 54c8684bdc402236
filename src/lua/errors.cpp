/*
 * Turns message text into userdata errors and recognises them again. The raise functions funnel
 * into raise_error, which copies the bytes into a userdata, attaches a metatable kept once per
 * state in the registry, and throws it with lua_error. The identity of that metatable is what
 * marks a host error, so both the test for one and the reading of its text depend on it. Composed
 * messages are first parked on the Lua stack, where the collector owns them.
 */
#include "lua/errors.h"

#include <cmath>
#include <cstring>

#include "lua/state.h"
#include "util/number_format.h"

namespace brivel::lua {

namespace {

// Registry key of the host error metatable; its address is unique.
const char kHostErrorKey = 0;

int host_error_tostring(lua_State* L) {
  std::string_view text = host_error_text(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

void push_host_error_metatable(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kHostErrorKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, host_error_tostring);
  lua_setfield(L, -2, "__tostring");
  lua_pushliteral(L, "error");
  lua_setfield(L, -2, "__name");
  lua_pushlightuserdata(L, const_cast<char*>(&kHostErrorKey));
  // A copy is stored, since lua_rawset pops key and value while the caller needs the table left on
  // top, just as when it was found.
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

// `message` may point into a Lua string; that string must then stay on the stack, because the
// allocations here can run the collector.
void raise_error(lua_State* L, std::string_view message) {
  // Layout: the text's bytes, no terminator; the length is the block size.
  void* block = new_plain_userdata(L, message.size());
  // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!message.empty()) std::memcpy(block, message.data(), message.size());
  push_host_error_metatable(L);
  lua_setmetatable(L, -2);
  lua_error(L);
  __builtin_unreachable();
}

namespace {

// Moves the text into a Lua string first, so that no std::string is alive
// when the error unwinds, then raises it as a host error.
[[noreturn]] void raise_built(lua_State* L, std::string text) {
  lua_pushlstring(L, text.data(), text.size());
  // Swapping with a temporary releases the heap buffer, which clear() would keep.
  std::string().swap(text);
  std::size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  raise_error(L, std::string_view(s, len));
}

}  // namespace

void raise_out_of_memory(lua_State* L) { raise_error(L, kNotEnoughMemory); }

void raise_top_as_error(lua_State* L) {
  std::size_t len = 0;
  // Null for a value that is neither string nor number; the error then has empty text.
  const char* text = lua_tolstring(L, -1, &len);
  raise_error(L, std::string_view(text ? text : "", text ? len : 0));
}

void raise_owned_error(lua_State* L, std::string& message) {
  lua_pushlstring(L, message.data(), message.size());
  std::string().swap(message);
  raise_top_as_error(L);
}

void raise_owned_arg_error(lua_State* L, int pos, std::string_view function, std::string& cause,
                           bool is_self) {
  lua_pushlstring(L, cause.data(), cause.size());
  std::string().swap(cause);
  std::size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  // Does not return, so the numbered form below is reached only for ordinary arguments.
  if (is_self) raise_named_arg_error(L, "self", function, std::string_view(text, len));
  raise_arg_error(L, pos, function, std::string_view(text, len));
}

void raise_runtime_error(lua_State* L, std::string_view message) {
  raise_built(L, "runtime error: " + std::string(message));
}

void raise_arg_error(lua_State* L, int pos, std::string_view function, std::string_view cause) {
  raise_built(L, "bad argument #" + std::to_string(pos) + " to `" + std::string(function) +
                     "`: " + std::string(cause));
}

void raise_named_arg_error(lua_State* L, std::string_view name, std::string_view function,
                           std::string_view cause) {
  raise_built(L, "bad argument `" + std::string(name) + "` to `" + std::string(function) +
                     "`: " + std::string(cause));
}

std::string conversion_error(std::string_view from, std::string_view to, std::string_view detail) {
  std::string text = "error converting Lua ";
  text += from;
  text += " to ";
  text += to;
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ')';
  }
  return text;
}

std::string_view conversion_type_name(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return "nil";
    case LUA_TBOOLEAN:
      return "boolean";
    case LUA_TLIGHTUSERDATA:
      return "lightuserdata";
    case LUA_TNUMBER: {
      double x = lua_tonumber(L, idx);
      // 3.0 gives "integer" if integer_class accepts it; 3.5 truncates to 3 and gives "number", as
      // does NaN, which equals nothing. Infinity equals its own truncation, so integer_class alone
      // decides it.
      return integer_class(x) && std::trunc(x) == x ? "integer" : "number";
    }
    case LUA_TSTRING:
      return "string";
    case LUA_TTABLE:
      return "table";
    case LUA_TFUNCTION:
      return "function";
    case LUA_TTHREAD:
      return "thread";
    case LUA_TUSERDATA:
      return is_host_error(L, idx) ? "error" : "userdata";
    default:
      return "userdata";
  }
}

bool is_host_error(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TUSERDATA) return false;
  if (!lua_getmetatable(L, idx)) return false;
  lua_pushlightuserdata(L, const_cast<char*>(&kHostErrorKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  // Until a host error has been raised in this state the registry holds nil here, which equals no
  // metatable.
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

std::string_view host_error_text(lua_State* L, int idx) {
  if (!is_host_error(L, idx)) return {};
  // The view points into the userdata itself and is valid only while that object stays reachable.
  return std::string_view(static_cast<const char*>(lua_touserdata(L, idx)), lua_objlen(L, idx));
}

void raise_conversion_arg_error(lua_State* L, int pos, std::string_view function,
                                std::string_view to, std::string_view detail) {
  // `pos` is both the stack index examined and the number printed.
  std::string cause = conversion_error(conversion_type_name(L, pos), to, detail);
  raise_owned_arg_error(L, pos, function, cause);
}

}  // namespace brivel::lua
