#pragma once
// What can be told of Lua source text without compiling it.
#include <string_view>

namespace brivel::lua {

// True when the script's first token (after blanks and comments, long
// comments included) is a keyword that cannot begin an expression, or a
// label: "return <script>" is then certain not to compile, and the caller
// can skip that attempt (and its error unwinding) for the usual
// "local M = {} ... return M" scripts.
bool starts_with_statement(std::string_view script);

}  // namespace brivel::lua
