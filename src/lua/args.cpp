/*
 * Reads host function arguments from their Lua stack slots, checking the type before the value so
 * that a refused argument raises a Lua error. The text readers build on each other: bytes_arg
 * accepts strings and numbers, and text_arg adds the UTF-8 check to its result. The optional
 * readers test for nil or absence first, then apply the same checks as the required ones.
 */
#include "lua/args.h"

#include <cmath>
#include <string>

#include "lua/errors.h"
#include "util/utf8.h"

namespace brivel::lua {

namespace {

std::string_view slot_text(lua_State* L, int pos) {
  std::size_t len = 0;
  // The explicit length keeps zero bytes inside the string.
  const char* data = lua_tolstring(L, pos, &len);
  return {data, len};
}

}  // namespace

void check_utf8_arg(lua_State* L, int pos, std::string_view function, std::string_view text) {
  std::optional<Utf8Error> err = check_utf8(text);
  if (!err) return;
  std::string cause = conversion_error("string", "String", err->to_string());
  raise_owned_arg_error(L, pos, function, cause);
}

std::string_view bytes_arg(lua_State* L, int pos, std::string_view function) {
  int type = lua_type(L, pos);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) {
    raise_conversion_arg_error(L, pos, function, "String", "expected string or number");
  }
  return slot_text(L, pos);
}

std::string_view text_arg(lua_State* L, int pos, std::string_view function) {
  std::string_view text = bytes_arg(L, pos, function);
  check_utf8_arg(L, pos, function, text);
  return text;
}

std::string_view binary_arg(lua_State* L, int pos, std::string_view function) {
  // lua_isstring would also be true for numbers, hence the exact type.
  if (lua_type(L, pos) != LUA_TSTRING) raise_conversion_arg_error(L, pos, function, "string");
  return slot_text(L, pos);
}

double number_arg(lua_State* L, int pos, std::string_view function) {
  // Tested first because lua_tonumber returns 0 for a value it can't convert, just as for a real
  // 0.
  if (!lua_isnumber(L, pos)) {
    raise_conversion_arg_error(L, pos, function, "number", "expected number");
  }
  return lua_tonumber(L, pos);
}

double integer_arg(lua_State* L, int pos, std::string_view function, std::string_view wanted,
                   double min, double max) {
  if (lua_type(L, pos) != LUA_TNUMBER) raise_conversion_arg_error(L, pos, function, wanted);
  double x = lua_tonumber(L, pos);
  // Negating the range test also refuses NaN, which fails both comparisons; 2.5 truncates to 2 and
  // is refused too.
  if (!(x >= min && x <= max) || std::trunc(x) != x) {
    raise_conversion_arg_error(L, pos, function, wanted, "out of range");
  }
  return x;
}

std::optional<double> opt_number_arg(lua_State* L, int pos, std::string_view function) {
  if (lua_isnoneornil(L, pos)) return std::nullopt;
  return number_arg(L, pos, function);
}

std::optional<std::string_view> opt_bytes_arg(lua_State* L, int pos, std::string_view function) {
  // Only nil or absence gives nullopt: false is refused by bytes_arg, and an empty string yields
  // an empty view.
  if (lua_isnoneornil(L, pos)) return std::nullopt;
  return bytes_arg(L, pos, function);
}

}  // namespace brivel::lua
