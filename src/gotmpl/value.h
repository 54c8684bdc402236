#pragma once
// The value model that templates read: no value, nil, boolean, text, map
// (text keys), list, function and number (u64, i64 or f64). Maps and lists
// are immutable and shared, so copying a value is cheap.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/status.h"

namespace brivel::gotmpl {

class Value;

// A template function: takes the call's argument values and gives a value or
// a failure whose message is reported unchanged.
using NativeFunction = Result<Value> (*)(std::span<const Value> args);

// A failure result for a template function.
Result<Value> function_failure(std::string message);

class Number {
 public:
  enum class Kind : uint8_t { kU64, kI64, kF64 };

  static Number u64(uint64_t v) { return Number(Kind::kU64, v, 0, 0); }
  static Number i64(int64_t v) { return Number(Kind::kI64, 0, v, 0); }
  static Number f64(double v) { return Number(Kind::kF64, 0, 0, v); }
  // The canonical form of an integer: non-negative values as u64.
  static Number integer(int64_t v) { return v >= 0 ? u64(static_cast<uint64_t>(v)) : i64(v); }
  // A double as data holds it: an integer when its fractional part is zero
  // (within 2^-52, inside the 64-bit range), otherwise a float.
  static Number from_double(double v);

  Kind kind() const { return kind_; }
  bool is_float() const { return kind_ == Kind::kF64; }
  uint64_t as_u64_raw() const { return u_; }
  int64_t as_i64_raw() const { return i_; }
  double as_f64_raw() const { return f_; }

  // The value as a signed integer when it is one exactly.
  bool to_i64(int64_t& out) const;
  double to_double() const;
  bool is_zero() const;

  // The printed form: integers in decimal, floats in shortest positional form.
  std::string to_text() const;
  void append_text(std::string& out) const;

 private:
  Number(Kind k, uint64_t u, int64_t i, double f) : kind_(k), u_(u), i_(i), f_(f) {}
  Kind kind_;
  uint64_t u_;
  int64_t i_;
  double f_;
};

// Equality across numeric kinds (1 == 1.0); a NaN equals nothing.
bool numbers_equal(const Number& a, const Number& b);
// <0, 0, >0; sets `ordered` false when a NaN is involved.
int compare_numbers(const Number& a, const Number& b, bool& ordered);

class Map;
using List = std::vector<Value>;

class Value {
 public:
  enum class Kind : uint8_t { kNoValue, kNil, kBool, kText, kMap, kList, kFunction, kNumber };

  Value() = default;  // no value
  static Value nil() { return Value(Nil{}); }
  static Value boolean(bool b) { return Value(b); }
  static Value text(std::string s) { return Value(std::move(s)); }
  static Value text(std::string_view s) { return Value(std::string(s)); }
  static Value text(const char* s) { return Value(std::string(s)); }
  static Value number(Number n) { return Value(n); }
  static Value u64(uint64_t v) { return Value(Number::u64(v)); }
  static Value i64(int64_t v) { return Value(Number::integer(v)); }
  static Value f64(double v) { return Value(Number::from_double(v)); }
  static Value function(NativeFunction f) { return Value(f); }
  static Value map(Map entries);
  static Value map(std::vector<std::pair<std::string, Value>> entries);
  static Value map(std::initializer_list<std::pair<std::string, Value>> entries);
  static Value list(List items);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_no_value() const { return kind() == Kind::kNoValue; }
  bool is_nil() const { return kind() == Kind::kNil; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_text() const { return kind() == Kind::kText; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_function() const { return kind() == Kind::kFunction; }
  bool is_number() const { return kind() == Kind::kNumber; }

  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  NativeFunction as_function() const { return std::get<NativeFunction>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  // Identity of the shared map/list/function, for %p.
  const void* identity() const;

  // The map entry for `key`, or nullptr. Only for maps.
  const Value* find(std::string_view key) const;

  // Truth as `if` sees it: false, 0, "", empty map or list, nil and no value
  // are false; everything else is true.
  bool truthy() const;

  // The printed form written to the output: "<no value>", "nil", "true",
  // digits, text as is; maps as map[k:v ...], lists as [a b].
  std::string to_text() const;
  void append_text(std::string& out) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Nil {};
  using Storage = std::variant<std::monostate, Nil, bool, std::string, std::shared_ptr<const Map>,
                               std::shared_ptr<const List>, NativeFunction, Number>;
  explicit Value(Nil n) : v_(n) {}
  explicit Value(bool b) : v_(b) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(Number n) : v_(n) {}
  explicit Value(NativeFunction f) : v_(f) {}
  explicit Value(std::shared_ptr<const Map> m) : v_(std::move(m)) {}
  explicit Value(std::shared_ptr<const List> l) : v_(std::move(l)) {}

  Storage v_;
};

// A map's entries in one array sorted by key (byte order, as range visits
// them). Built once, then only read: lookups are binary searches, and a
// whole map costs one allocation however many entries it has.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Marks, in `placed`, an entry that a later one with the same key replaced.
  static constexpr std::uint32_t kDropped = UINT32_MAX;

  Map() = default;
  // Entries in any order; of several with one key, one is kept (which one
  // is not fixed). The span's entries are moved from, each once. `placed`,
  // when given, receives for each entry of the span its position in the
  // map, or kDropped.
  explicit Map(std::span<Entry> entries, std::vector<std::uint32_t>* placed = nullptr);
  explicit Map(std::vector<Entry> entries) : Map(std::span<Entry>(entries)) {}
  Map(std::initializer_list<Entry> entries) : Map(std::vector<Entry>(entries)) {}

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The entry for `key`, or nullptr.
  const Value* find(std::string_view key) const;
  // The same, with its key.
  const Entry* find_entry(std::string_view key) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace brivel::gotmpl
