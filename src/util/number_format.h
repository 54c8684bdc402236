#pragma once
// Number rendering shared by print, the JSON writer and the template engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivel {

// The integer rule: x counts as an integer when -2^63 <= x < 2^63 and it
// differs from its truncation by less than 2^-52. Returns the truncation.
std::optional<int64_t> integer_class(double x);

// The shortest decimal digits that read back as |x|, for finite x:
// |x| = 0.d1d2...dn * 10^point. Zero gives the single digit "0" with point 1.
// Every other form of a double (positional, exponent, Go's verbs) is laid
// out from these.
struct ShortestDigits {
  char buffer[17] = {};  // a double never needs more significant digits
  int count = 0;
  int point = 0;  // digits before the decimal point; may be zero or negative

  std::string_view digits() const { return {buffer, static_cast<std::size_t>(count)}; }
};
ShortestDigits shortest_digits(double x);

// Shortest round-trip digits in plain positional notation, never an
// exponent: 2.5, 0.0000001, 9223372036854776000. NaN -> "NaN", +-inf ->
// "inf"/"-inf". Does not apply the integer rule.
std::string format_positional(double x);

// The form Lua's tostring gives a number ("%.14g"): 1, 1.5, 1e+100, nan, inf.
std::string format_lua_number(double x);

}  // namespace brivel
