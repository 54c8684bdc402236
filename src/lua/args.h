#pragma once
// Argument checks for host functions, the same for every module: a refused
// argument raises "bad argument #<pos> to `<function>`: <cause>" with the
// causes below. Views point into the Lua stack (the argument's slot), so no
// C++ object is alive when a check raises.
#include <lua.hpp>

#include <optional>
#include <string_view>

namespace brivel::lua {

// Text: a string of valid UTF-8, or a number, converted in its slot to the
// form Lua's tostring gives it. Otherwise the cause is "error converting
// Lua <type> to String (expected string or number)", or the UTF-8 error's
// detail for an invalid string.
std::string_view text_arg(lua_State* L, int pos, std::string_view function);

// Like text_arg, but any bytes are accepted: the sockets and mime take a
// number for a string, as Lua's own string functions do.
std::string_view bytes_arg(lua_State* L, int pos, std::string_view function);

// Binary data (a WebAssembly module, say): a string only. A number is
// refused ("error converting Lua <type> to string"): its text is never
// meant as the bytes of such data.
std::string_view binary_arg(lua_State* L, int pos, std::string_view function);

// A number, or a string Lua can convert to one.
double number_arg(lua_State* L, int pos, std::string_view function);

// A number (not a string) with an integral value within [min, max];
// `wanted` names the type in the cause.
double integer_arg(lua_State* L, int pos, std::string_view function, std::string_view wanted,
                   double min, double max);

// nullopt for nil or an absent argument.
std::optional<double> opt_number_arg(lua_State* L, int pos, std::string_view function);
std::optional<std::string_view> opt_bytes_arg(lua_State* L, int pos, std::string_view function);

// Raises the argument error with the cause "error converting Lua string to
// String (<detail>)" when `text`, the string argument at pos, is not valid
// UTF-8.
void check_utf8_arg(lua_State* L, int pos, std::string_view function, std::string_view text);

}  // namespace brivel::lua
