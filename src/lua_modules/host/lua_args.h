#pragma once
// Argument checks for the host modules. Results point into the Lua stack
// (the argument slot), so no C++ object is alive when a check raises.
#include <lua.hpp>

#include <optional>
#include <string_view>

namespace brivel::lua_modules {

// A string of valid UTF-8, or a number in Lua's tostring form (the slot is
// converted in place). Raises the text argument error otherwise.
std::string_view text_arg(lua_State* L, int pos, const char* function);

// Like text_arg, but any bytes are accepted.
std::string_view bytes_arg(lua_State* L, int pos, const char* function);

// A number, or a string Lua can convert to one.
double number_arg(lua_State* L, int pos, const char* function);

// nullopt for nil or an absent argument.
std::optional<double> opt_number_arg(lua_State* L, int pos, const char* function);
std::optional<std::string_view> opt_bytes_arg(lua_State* L, int pos, const char* function);

// Raises "bad argument #pos to `function`: <cause>" where the cause is built
// in C++ (it is moved onto the Lua stack before raising).
[[noreturn]] void raise_arg_cause(lua_State* L, int pos, const char* function,
                                  std::string_view cause);

// Raises a host error with the text on top of the stack.
[[noreturn]] void raise_top_as_error(lua_State* L);

}  // namespace brivel::lua_modules
