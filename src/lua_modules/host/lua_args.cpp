/*
 * Checks a Lua function's arguments by position and raises a Lua error when one does not fit. The
 * text check builds on the byte check, and the optional forms hand any value other than nil to the
 * required ones, so they fail with the same errors.
 */
#include "lua_modules/host/lua_args.h"

#include <string>

#include "lua/errors.h"

namespace brivel::lua_modules {

void raise_arg_cause(lua_State* L, int pos, const char* function, std::string_view cause) {
  lua_pushlstring(L, cause.data(), cause.size());
  lua::raise_arg_error(L, pos, function, lua_tostring(L, -1));
}

void raise_top_as_error(lua_State* L) {
  std::size_t len = 0;
  // The length goes along with the text, so embedded zero bytes are passed on; null, for a value
  // that is neither string nor number, becomes empty text.
  const char* text = lua_tolstring(L, -1, &len);
  lua::raise_error(L, std::string_view(text ? text : "", text ? len : 0));
}

std::string_view bytes_arg(lua_State* L, int pos, const char* function) {
  int type = lua_type(L, pos);
  // Testing the type first keeps lua_tolstring below from returning null, as it would for nil or a
  // table.
  if (type != LUA_TSTRING && type != LUA_TNUMBER) {
    lua::raise_conversion_arg_error(L, pos, function, "String", "expected string or number");
  }
  std::size_t len = 0;
  const char* s = lua_tolstring(L, pos, &len);
  return {s, len};
}

std::string_view text_arg(lua_State* L, int pos, const char* function) {
  std::string_view text = bytes_arg(L, pos, function);
  lua::check_utf8_arg(L, pos, function, text);
  return text;
}

double number_arg(lua_State* L, int pos, const char* function) {
  if (!lua_isnumber(L, pos)) {
    lua::raise_conversion_arg_error(L, pos, function, "number", "expected number");
  }
  return lua_tonumber(L, pos);
}

std::optional<double> opt_number_arg(lua_State* L, int pos, const char* function) {
  if (lua_isnoneornil(L, pos)) return std::nullopt;
  return number_arg(L, pos, function);
}

std::optional<std::string_view> opt_bytes_arg(lua_State* L, int pos, const char* function) {
  if (lua_isnoneornil(L, pos)) return std::nullopt;
  return bytes_arg(L, pos, function);
}

}  // namespace brivel::lua_modules
