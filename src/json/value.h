#pragma once
// The JSON value model shared by the reader and the writer.
//
// Numbers keep the form the text called for: an unsigned 64-bit integer for
// non-negative integers that fit, a signed one for negative integers that fit,
// a double for everything else. Zero and every other non-negative integer are
// always held unsigned, so `-0` and `0` compare equal and kSigned means "a
// negative integer".
//
// Objects keep their members sorted by key (byte order of the UTF-8 text) with
// unique keys, so lookups are binary searches and the writer emits members in
// key order without sorting.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brivel::json {

class Value;
struct Member;

using Array = std::vector<Value>;

class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;

  // Builds an object from members in text order: sorted by key, and when a
  // key occurs more than once the later member wins. The span's members are
  // moved from.
  static Object from_members(std::span<Member> members);
  static Object from_members(std::vector<Member> members);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const;

  // Inserts the member, or replaces the value of an existing one.
  void set(std::string key, Value value);
  // Removes the member; false when there was none.
  bool erase(std::string_view key);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member>::iterator lower_bound(std::string_view key);
  std::vector<Member>::const_iterator lower_bound(std::string_view key) const;

  std::vector<Member> members_;  // sorted by key, keys unique
};

class Value {
 public:
  enum class Type : std::uint8_t { kNull, kBool, kUnsigned, kSigned, kDouble, kString, kArray, kObject };

  // Every constructor is defined below Member: the variant needs it complete.
  Value();
  Value(std::nullptr_t);               // NOLINT: implicit by design
  Value(bool b);                       // NOLINT
  Value(std::uint64_t u);              // NOLINT
  Value(std::int64_t i);               // NOLINT
  Value(int i);                        // NOLINT
  Value(double d);                     // NOLINT
  Value(std::string s);                // NOLINT
  Value(std::string_view s);           // NOLINT
  Value(const char* s);                // NOLINT
  Value(Array a);                      // NOLINT
  Value(Object o);                     // NOLINT

  Type type() const;
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const {
    return type() == Type::kUnsigned || type() == Type::kSigned || type() == Type::kDouble;
  }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors for the held alternative; calling the wrong one throws
  // std::bad_variant_access.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Any number as the nearest double (integers beyond 2^53 round).
  double number_as_double() const;

  bool operator==(const Value& other) const;

 private:
  // The order of the alternatives follows Type.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;

  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// Out of the class bodies: these need Member to be complete.
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }
inline bool Object::operator==(const Object& other) const { return members_ == other.members_; }

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(std::int64_t i) {
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}
inline Value::Value(int i) : Value(std::int64_t{i}) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

inline Value::Type Value::type() const { return static_cast<Type>(v_.index()); }
inline bool Value::as_bool() const { return std::get<bool>(v_); }
inline std::uint64_t Value::as_unsigned() const { return std::get<std::uint64_t>(v_); }
inline std::int64_t Value::as_signed() const { return std::get<std::int64_t>(v_); }
inline double Value::as_double() const { return std::get<double>(v_); }
inline const std::string& Value::as_string() const { return std::get<std::string>(v_); }
inline std::string& Value::as_string() { return std::get<std::string>(v_); }
inline const Array& Value::as_array() const { return std::get<Array>(v_); }
inline Array& Value::as_array() { return std::get<Array>(v_); }
inline const Object& Value::as_object() const { return std::get<Object>(v_); }
inline Object& Value::as_object() { return std::get<Object>(v_); }
inline bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace brivel::json
