#pragma once
// The JSON reader. Its grammar, its error descriptions and the positions it
// reports are those that clients of this service already see from the event
// intake, so they are part of the service's contract:
//
// - one value, optionally surrounded by blanks, tabs, line feeds and carriage
//   returns; anything else after it is "trailing characters";
// - arrays and objects nest at most 127 deep ("recursion limit exceeded" when
//   the 128th level opens);
// - strings must be valid UTF-8; \u escapes must pair surrogates;
// - integers without fraction or exponent stay exact when they fit u64 (or
//   i64 when negative); all other numbers become the nearest double, and one
//   beyond the double range is "number out of range";
// - a later duplicate key replaces the earlier member.
//
// Positions: line counts from 1; column counts the bytes between the last line
// feed before the error point and the error point, so an error on the first
// byte of a line read by lookahead is at column 1, and an empty text fails at
// line 1 column 0.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "util/status.h"

namespace brivel::json {

struct ParseError {
  std::string description;  // "expected value", "trailing characters", ...
  std::size_t line = 0;
  std::size_t column = 0;

  // "{description} at line {line} column {column}": the status message.
  std::string to_string() const;
  // Error("{description}", line: {line}, column: {column}), the description
  // quoted and escaped: the form log lines show under the key `e`.
  std::string diagnostic() const;
};

// A Result<T> whose failure also keeps the error's parts: status() is
// INVALID_ARGUMENT with error().to_string() as its message, and error() gives
// the description and position (an empty ParseError on success).
template <typename T>
class ParseResult : public Result<T> {
 public:
  ParseResult(T value) : Result<T>(std::move(value)) {}  // NOLINT: implicit by design
  ParseResult(ParseError error)                          // NOLINT
      : Result<T>(Status::InvalidArgument(error.to_string())), error_(std::move(error)) {}

  const ParseError& error() const { return error_; }

 private:
  ParseError error_;
};

// Reads one JSON text of any kind.
ParseResult<Value> parse(std::string_view text);

// Reads one JSON text that must be an object. Any other kind of value fails
// with "invalid type: {what}, expected a map", {what} being "sequence",
// "null", "boolean `true`", "integer `5`", "floating point `1.5`" or
// "string \"a\"". An array is reported at the column of its opening bracket
// (line 1 column 1 for a text that starts with it); a scalar at the column
// just past it.
ParseResult<Object> parse_object(std::string_view text);

}  // namespace brivel::json
