#pragma once
// Internal helpers shared by the function sets: argument checks with the
// engine's generic failure texts, and conversions of argument values.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gotmpl/value.h"

namespace brivel::gotmpl::detail {

inline Result<Value> requires_at_least(std::string_view name, std::size_t n) {
  return function_failure(std::string(name) + " requires at least " + std::to_string(n) + " argument(s)");
}
inline Result<Value> requires_exactly(std::string_view name, std::size_t n) {
  return function_failure(std::string(name) + " requires exactly " + std::to_string(n) + " argument(s)");
}
inline Result<Value> unable_to_convert() { return function_failure("unable to convert argument from value"); }

// An integer argument: a number with no fractional part inside the i64 range.
inline bool arg_int(const Value& v, int64_t& out) { return v.is_number() && v.as_number().to_i64(out); }
inline const std::string* arg_text(const Value& v) { return v.is_text() ? &v.as_text() : nullptr; }

// A fixed-arity check: too few arguments say "at least", too many "exactly".
inline Status check_arity(std::span<const Value> args, std::string_view name, std::size_t n) {
  if (args.size() < n) return requires_at_least(name, n).status();
  if (args.size() > n) return requires_exactly(name, n).status();
  return Status::Ok();
}

// Go's fmt.Sprintf over template values.
std::string go_sprintf(std::string_view format, std::span<const Value> args);

}  // namespace brivel::gotmpl::detail
