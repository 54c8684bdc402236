#pragma once
// Loading chunks and calling Lua with the error texts the service reports:
//   "syntax error: <compiler message>"
//   "runtime error: <message>\nstack traceback:..."   (errors raised by Lua)
//   "<host error text>\nstack traceback:..."           (errors raised by host functions)
//   "memory error: not enough memory"
#include <lua.hpp>

#include <string_view>

#include "util/status.h"

namespace brivel::lua {

// Compiles source text (never bytecode) and pushes the function. On failure
// pushes nothing and returns INTERNAL with the rendered error.
Status load_text(lua_State* L, std::string_view code, const char* chunk_name);

// Loads bytecode that the host itself dumped from a chunk it compiled (see
// lua/code_cache.h); source text is refused. Never hand it bytes that came
// from outside: LuaJIT does not verify bytecode.
Status load_compiled(lua_State* L, std::string_view bytecode, const char* chunk_name);

// lua_pcall under a message handler that renders the error as above. On
// failure nothing is left on the stack.
Status pcall(lua_State* L, int nargs, int nresults);

// Renders an error value the way the message handler does, without the
// traceback (for errors caught by lua_pcall elsewhere).
Status error_status(lua_State* L, int status_code);

}  // namespace brivel::lua
