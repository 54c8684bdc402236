// The functions built into the engine (Go's text/template built-ins).
#include <string>

#include "gotmpl/func_util.h"
#include "gotmpl/template.h"

namespace brivel::gotmpl {

namespace {

using detail::requires_at_least;
using detail::requires_exactly;

// Gives back the deciding argument itself, not a boolean: the first one that isn't truthy, or the
// last when all are. The executor has evaluated every argument before the call, so a falsy first
// argument doesn't keep later ones from running or failing.
Result<Value> fn_and(std::span<const Value> args) {
  if (args.empty()) return requires_at_least("and", 1);
  for (const auto& a : args) {
    if (!a.truthy()) return a;
  }
  return args.back();
}

Result<Value> fn_or(std::span<const Value> args) {
  if (args.empty()) return requires_at_least("or", 1);
  for (const auto& a : args) {
    if (a.truthy()) return a;
  }
  return args.back();
}

Result<Value> fn_not(std::span<const Value> args) {
  if (args.size() != 1) return requires_exactly("not", 1);
  return Value::boolean(!args[0].truthy());
}

// Text is measured in bytes, not characters: an é stored as UTF-8 counts 2. Kinds without a
// length, nil included, are an error rather than 0.
Result<Value> fn_len(std::span<const Value> args) {
  if (args.size() != 1) return requires_exactly("len", 1);
  const Value& v = args[0];
  switch (v.kind()) {
    case Value::Kind::kText: return Value::u64(v.as_text().size());
    case Value::Kind::kList: return Value::u64(v.as_list().size());
    case Value::Kind::kMap: return Value::u64(v.as_map().size());
    default: return function_failure("unable to call len on " + v.to_text());
  }
}

// Applies the keys one after another, each to the result of the previous lookup: index m "a" 0
// takes entry a of m, then element 0 of that list.
Result<Value> fn_index(std::span<const Value> args) {
  if (args.size() < 2) return requires_at_least("index", 2);
  Value col = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value& key = args[i];
    const Value* found = nullptr;
    if (col.is_list() && key.is_number()) {
      int64_t n = 0;
      // The sign is tested before the cast, or -1 would turn into a huge unsigned index. A
      // fraction fails to_i64, and a position past the end leaves found null, which for a list is
      // an error.
      if (key.as_number().to_i64(n) && n >= 0 && static_cast<uint64_t>(n) < col.as_list().size()) {
        found = &col.as_list()[static_cast<std::size_t>(n)];
      }
    } else if (col.is_map() && (key.is_number() || key.is_text())) {
      found = col.find(key.to_text());
    }
    if (found) {
      // found points into col, so the element is copied out first: assigning it to col directly
      // could free the collection while it is still being read.
      Value next = *found;
      col = std::move(next);
    } else if (col.is_map()) {
      // A missing map key is no failure by itself, but the empty value is neither list nor map, so
      // one more key after it fails.
      col = Value();
    } else {
      return function_failure("unable to get " + key.to_text() + " in " + col.to_text());
    }
  }
  return col;
}

// Puts a blank between two neighbours only when neither is text: 1, 2, "a", 3 gives "1 2a3".
// after_text starts true so that no blank leads the output.
std::string sprint(std::span<const Value> args) {
  std::string s;
  bool after_text = true;
  for (const auto& v : args) {
    if (v.is_text()) {
      s += v.as_text();
      after_text = true;
    } else {
      if (!after_text) s += ' ';
      v.append_text(s);
      after_text = false;
    }
  }
  return s;
}

Result<Value> fn_print(std::span<const Value> args) { return Value::text(sprint(args)); }

Result<Value> fn_println(std::span<const Value> args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    args[i].append_text(s);
  }
  s += '\n';
  return Value::text(std::move(s));
}

Result<Value> fn_printf(std::span<const Value> args) {
  if (args.empty()) return requires_at_least("printf", 1);
  if (!args[0].is_text()) return function_failure("printf requires a format string");
  return Value::text(detail::go_sprintf(args[0].as_text(), args.subspan(1)));
}

// Go's url.QueryEscape.
Result<Value> fn_urlquery(std::span<const Value> args) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string in = sprint(args);
  std::string out;
  out.reserve(in.size());
  // Bytes are read as unsigned so that c >> 4 stays within kHex: a UTF-8 é, bytes C3 A9, comes out
  // as %C3%A9.
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return Value::text(std::move(out));
}

Result<Value> fn_call(std::span<const Value> args) {
  if (args.empty()) return requires_at_least("call", 1);
  if (!args[0].is_function()) return function_failure("call requires the first argument to be a function");
  // The function value is invoked directly, so the executor counts one step for call and its
  // target together.
  return args[0].as_function()(args.subspan(1));
}

// Unlike Go's eq, true only when every other argument equals the first.
Result<Value> fn_eq(std::span<const Value> args) {
  if (args.size() < 2) return requires_at_least("eq", 2);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!(args[i] == args[0])) return Value::boolean(false);
  }
  return Value::boolean(true);
}

Result<Value> fn_ne(std::span<const Value> args) {
  if (args.size() != 2) return requires_exactly("ne", 2);
  return Value::boolean(!(args[0] == args[1]));
}

// -1, 0, 1, or 2 when the two values cannot be ordered.
int order(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    bool ordered = true;
    int c = compare_numbers(a.as_number(), b.as_number(), ordered);
    return ordered ? c : 2;
  }
  if (a.is_bool() && b.is_bool()) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
  if (a.is_text() && b.is_text()) {
    // std::string::compare promises only a sign. It is folded to -1, 0 or 1 because a raw 2 would
    // read as not comparable.
    int c = a.as_text().compare(b.as_text());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 2;
}

enum class Cmp { kLt, kLe, kGt, kGe };

// Shared body of lt, le, gt and ge. The 2 from order must be caught before the switch, where it
// would pass for greater.
Result<Value> compare(std::span<const Value> args, Cmp op, const char* name) {
  if (args.size() != 2) return requires_exactly(name, 2);
  int c = order(args[0], args[1]);
  if (c == 2) return function_failure("unable to compare " + args[0].to_text() + " and " + args[1].to_text());
  switch (op) {
    case Cmp::kLt: return Value::boolean(c < 0);
    case Cmp::kLe: return Value::boolean(c <= 0);
    case Cmp::kGt: return Value::boolean(c > 0);
    case Cmp::kGe: return Value::boolean(c >= 0);
  }
  return Value::boolean(false);
}

Result<Value> fn_lt(std::span<const Value> a) { return compare(a, Cmp::kLt, "lt"); }
Result<Value> fn_le(std::span<const Value> a) { return compare(a, Cmp::kLe, "le"); }
Result<Value> fn_gt(std::span<const Value> a) { return compare(a, Cmp::kGt, "gt"); }
Result<Value> fn_ge(std::span<const Value> a) { return compare(a, Cmp::kGe, "ge"); }

}  // namespace

// add replaces an entry of the same name, so functions registered earlier under one of these names
// are lost.
void add_builtin_functions(FunctionTable& table) {
  table.add("and", fn_and);
  table.add("or", fn_or);
  table.add("not", fn_not);
  table.add("len", fn_len);
  table.add("index", fn_index);
  table.add("print", fn_print);
  table.add("println", fn_println);
  table.add("printf", fn_printf);
  table.add("urlquery", fn_urlquery);
  table.add("call", fn_call);
  table.add("eq", fn_eq);
  table.add("ne", fn_ne);
  table.add("lt", fn_lt);
  table.add("le", fn_le);
  table.add("gt", fn_gt);
  table.add("ge", fn_ge);
}

}  // namespace brivel::gotmpl
