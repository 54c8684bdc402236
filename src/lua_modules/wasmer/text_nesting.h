#pragma once
// wabt's text parser, and the writer and destructor of what it builds,
// recurse once per level of nesting, so deep text would overflow the native
// stack. The text is measured first and refused when its nesting would not
// fit in the stack that is left.
#include <cstddef>
#include <string_view>

namespace brivel::lua_modules::wasmer {

// The deepest nesting in module text: open parentheses plus unclosed plain
// block, loop, if and try instructions (each costs the parser about as much
// as a parenthesis). Comments and strings are skipped.
std::size_t text_nesting_depth(std::string_view text);

// The nesting the current native stack can take while parsing.
std::size_t text_nesting_allowed();

}  // namespace brivel::lua_modules::wasmer
