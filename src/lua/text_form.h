#pragma once
// The text form of a Lua value: how print and the host objects show values.
//
//   nil, true/false          "nil", "true", "false"
//   integral numbers         decimal digits (the integer rule)
//   other numbers            shortest digits, positional ("0.0000001"),
//                            "NaN", "inf", "-inf"
//   strings                  as is, if valid UTF-8 (otherwise an error)
//   light userdata           "null" for the null value, else
//                            "lightuserdata: 0x..."
//   host error objects       their message text
//   tables, functions,       __tostring's result when the metatable has one
//   userdata, threads        (a string, or a number converted as tostring
//                            does), else "<__name or type>: 0x..."
#include <lua.hpp>

#include <string>

#include "util/status.h"

namespace brivel::lua {

// May call __tostring (in protected mode). Failure: the conversion error's
// text, e.g. "error converting Lua string to String (invalid utf-8 ...)".
Result<std::string> text_form(lua_State* L, int idx);

}  // namespace brivel::lua
