#pragma once
// How host code reports errors to Lua.
//
// Host functions never return error values: they raise a *host error*, a
// small userdata that carries the finished message text. Keeping host errors
// apart from plain Lua error strings lets the call boundary render them
// differently: a Lua error becomes "runtime error: <message>", a host error
// keeps its own text. Both get the stack traceback appended.
//
// Every raise_* function longjmps out of the current host function. Build the
// message first; do not hold objects with non-trivial destructors across the
// call.
#include <lua.hpp>

#include <string>
#include <string_view>

namespace brivel::lua {

// Raises a host error whose text is `message`.
[[noreturn]] void raise_error(lua_State* L, std::string_view message);

// Raises the host error "not enough memory", Lua's own text for it.
[[noreturn]] void raise_out_of_memory(lua_State* L);

// Raises the text on top of the stack as a host error.
[[noreturn]] void raise_top_as_error(lua_State* L);

// Like raise_error and raise_arg_error (or raise_named_arg_error for
// `self`), for text in a std::string the caller owns: it is moved onto the
// Lua stack and the string emptied first, so that nothing is left to free
// when the error unwinds past the caller.
[[noreturn]] void raise_owned_error(lua_State* L, std::string& message);
[[noreturn]] void raise_owned_arg_error(lua_State* L, int pos, std::string_view function,
                                        std::string& cause, bool is_self = false);

// Raises "runtime error: <message>".
[[noreturn]] void raise_runtime_error(lua_State* L, std::string_view message);

// Raises "bad argument #<pos> to `<function>`: <cause>".
[[noreturn]] void raise_arg_error(lua_State* L, int pos, std::string_view function,
                                  std::string_view cause);

// Raises "bad argument `<name>` to `<function>`: <cause>" (used for `self`).
[[noreturn]] void raise_named_arg_error(lua_State* L, std::string_view name,
                                        std::string_view function, std::string_view cause);

// Raises "bad argument #<pos> to `<function>`: error converting Lua <type>
// to <to>", plus " (<detail>)" when given, where <type> is the
// conversion_type_name of the argument. The cause is built on the Lua stack,
// so no C++ string is alive when the error unwinds.
[[noreturn]] void raise_conversion_arg_error(lua_State* L, int pos, std::string_view function,
                                             std::string_view to, std::string_view detail = {});

// "error converting Lua <from> to <to>", plus " (<detail>)" when given.
std::string conversion_error(std::string_view from, std::string_view to,
                             std::string_view detail = {});

// The type name used in conversion errors: "nil", "boolean",
// "lightuserdata", "integer" (a number with an integral value), "number",
// "string", "table", "function", "thread", "userdata", "error" (a host
// error object).
std::string_view conversion_type_name(lua_State* L, int idx);

// True when the value at idx is a host error object.
bool is_host_error(lua_State* L, int idx);

// The text of the host error at idx; empty view if it is not one.
std::string_view host_error_text(lua_State* L, int idx);

}  // namespace brivel::lua
