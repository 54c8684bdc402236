#pragma once
// Number rendering shared by print, the JSON writer and the template engine.
#include <cstdint>
#include <optional>
#include <string>

namespace brivel {

// The integer rule: x counts as an integer when -2^63 <= x < 2^63 and it
// differs from its truncation by less than 2^-52. Returns the truncation.
std::optional<int64_t> integer_class(double x);

// Shortest round-trip digits in plain positional notation, never an
// exponent: 2.5, 0.0000001, 9223372036854776000. NaN -> "NaN", +-inf ->
// "inf"/"-inf". Does not apply the integer rule.
std::string format_positional(double x);

// The JSON writer's form for finite doubles: shortest round-trip digits,
// positional for magnitudes in [1e-5, 1e16), otherwise d.ddde[-]N
// (1e16, 1.5e-7). Whole numbers in range keep a ".0".
std::string format_json_double(double x);

// The form Lua's tostring gives a number ("%.14g"): 1, 1.5, 1e+100, nan, inf.
std::string format_lua_number(double x);

}  // namespace brivel
