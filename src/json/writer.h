#pragma once
// The compact JSON writer and its primitives.
//
// Output has no whitespace; object members come out in key order (the order
// Object keeps them in). The primitives append to a caller's buffer so that
// other encoders can produce the same text without an intermediate Value.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace brivel::json {

// The whole value as compact JSON text. Recursion follows the nesting depth,
// which is at most 127 for values that came from the reader.
std::string write(const Value& value);
std::string write(const Object& object);
void append_value(std::string& out, const Value& value);
void append_object(std::string& out, const Object& object);

// A JSON string in double quotes. The quotation mark and the backslash get a
// backslash; backspace, form feed, line feed, carriage return and tab become
// \b \f \n \r \t; every other byte below 0x20 becomes \u00XX with lower-case
// hex digits; every other byte (the slash and non-ASCII bytes included) is
// copied unchanged. The bytes are not checked for UTF-8 validity.
void append_string(std::string& out, std::string_view text);

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

// Shortest digits that read back as the same double: positional for
// magnitudes in [1e-5, 1e16) with at least one fractional digit ("1.0",
// "0.00001", "1234.5"), otherwise d.ddde[-]N ("1e16", "1.5e-7"). NaN and the
// infinities are written as null.
void append_double(std::string& out, double value);

}  // namespace brivel::json
