#pragma once
// Conversions between Lua values and WebAssembly values.
//
// Accepted for a parameter (of Function.call) or a host function result:
//   - a Value object of exactly that type (a null reference fits any
//     reference type; other references must come from the same store);
//   - a Lua number for i32 (an integer from -2^31 to 2^32-1, the upper half
//     taken as the unsigned bit pattern), i64 (an integer from -2^63 to
//     2^64-1), f32 (rounded to single precision) and f64;
//   - nil for a reference type (the null reference).
// Host functions receive i32, i64, f32 and f64 arguments as Lua numbers (i64
// exactly up to 2^53) and v128 and reference arguments as Value objects.
#include <lua.hpp>

#include <string_view>

#include "lua_modules/wasmer/runtime.h"

namespace brivel::lua_modules::wasmer {

enum class ConversionRole { Argument, HostResult };

// Raises unless the Lua value at idx converts to `type`. Argument errors name
// position idx of `function`; host results raise a plain message.
void check_wasm_value(lua_State* L, int idx, interp::ValueType type, const StorePtr& store,
                      std::string_view function, ConversionRole role);

// The conversion of a value that check_wasm_value accepted; never raises.
interp::Value to_wasm_value(lua_State* L, int idx, interp::ValueType type);

// Pushes a host function argument (a number or a Value object).
void push_host_argument(lua_State* L, interp::ValueType type, interp::Value value,
                        const StorePtr& store);

}  // namespace brivel::lua_modules::wasmer
