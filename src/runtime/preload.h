#pragma once
// Preparation of a fresh Lua state for one lambda run.
#include <lua.hpp>

#include <string>

#include "util/status.h"

namespace brivel::runtime {

// Opens the safe library set on a new state: base, package, table, io, os,
// string, math, bit and jit (not debug, not ffi), with C modules refused:
// package.loadlib always raises and the C searchers are replaced or removed.
Status open_safe_libraries(lua_State* L);

// Installs the logging print, the host modules and the inspect library.
Status preload(lua_State* L);

// The text that print logs for its arguments (stack slots first..last), or
// the conversion error.
Result<std::string> print_args(lua_State* L, int first, int last);

}  // namespace brivel::runtime
