/*
 * Prints, compares and tests the values that templates work on, and builds the sorted maps they
 * hold. Printing and equality each recurse through a pair of steps, one that switches on the kind
 * and one that walks a container, passing a depth that limits the nesting and going through
 * detail::call_with_stack at each container. Numbers keep their kind, and comparisons bring two
 * kinds to a common type first. Map lookup and map equality both rely on the order and the unique
 * keys that the Map constructor establishes.
 */
#include "gotmpl/value.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>

#include "gotmpl/stack.h"
#include "util/number_format.h"

namespace brivel::gotmpl {

namespace {

// Printing and comparing walk nested maps and lists recursively; data deeper
// than this is cut off rather than risking the thread's stack.
constexpr int kMaxValueNesting = 2000;

// Declared ahead because it and the container printers call each other; depth is the number of
// containers around v.
void append_value(std::string& out, const Value& v, int depth);

void append_map(std::string& out, const Map& m, int depth) {
  // The outermost container has depth 0, so 2001 levels are printed and the next one is cut off.
  if (depth > kMaxValueNesting) {
    out += "map[...]";
    return;
  }
  out += "map[";
  bool first = true;
  // Entries come out in byte order of their keys, so equal maps list their keys in the same order.
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    append_value(out, v, depth + 1);
  }
  out += ']';
}

void append_list(std::string& out, const List& l, int depth) {
  if (depth > kMaxValueNesting) {
    out += "[...]";
    return;
  }
  out += '[';
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    append_value(out, l[i], depth + 1);
  }
  out += ']';
}

// Each level of nested data costs a few frames: continue on a fresh stack
// when this one runs low.
void append_nested(std::string& out, const Value& v, int depth) {
  auto body = [&] {
    if (v.is_map()) {
      append_map(out, v.as_map(), depth);
    } else {
      append_list(out, v.as_list(), depth);
    }
  };
  // A false result means the container could not be given a stack, and the dots mark the gap in
  // the output.
  if (!detail::call_with_stack(body)) out += "...";
}

// Text is written without quotes or escapes, so a list holding the one text "a b" prints like a
// list of a and b.
void append_value(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::kNoValue: out += "<no value>"; break;
    case Value::Kind::kNil: out += "nil"; break;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::kText: out += v.as_text(); break;
    case Value::Kind::kNumber: v.as_number().append_text(out); break;
    case Value::Kind::kMap:
    case Value::Kind::kList: append_nested(out, v, depth); break;
    case Value::Kind::kFunction: out += "<function>"; break;
  }
}

bool containers_equal(const Value& a, const Value& b, int depth);

// Kinds must match first, so nil differs from no value. Numbers share one kind here, which lets
// numbers_equal treat 1 and 1.0 as equal. Data nested beyond the limit compares as unequal.
bool values_equal(const Value& a, const Value& b, int depth) {
  if (a.kind() != b.kind()) return false;
  if (depth > kMaxValueNesting) return false;
  switch (a.kind()) {
    case Value::Kind::kNoValue:
    case Value::Kind::kNil: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kText: return a.as_text() == b.as_text();
    case Value::Kind::kNumber: return numbers_equal(a.as_number(), b.as_number());
    case Value::Kind::kFunction: return a.as_function() == b.as_function();
    case Value::Kind::kMap:
    case Value::Kind::kList: {
      // As for printing: nested data may need a fresh stack.
      bool equal = false;
      auto body = [&] { equal = containers_equal(a, b, depth); };
      // Without a stack to compare on, the answer is unequal.
      return detail::call_with_stack(body) && equal;
    }
  }
  return false;
}

// Relies on values_equal having checked that both sides are of the same kind; as_list or as_map on
// b would throw otherwise.
bool containers_equal(const Value& a, const Value& b, int depth) {
  if (a.is_map()) {
    const Map& x = a.as_map();
    const Map& y = b.as_map();
    // Copies of a value share one map, so this often saves the whole walk.
    if (&x == &y) return true;
    if (x.size() != y.size()) return false;
    // Both arrays are sorted by unique keys and equally long, so equal maps have equal keys at
    // each position, and j needs no end check of its own.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !values_equal(i->second, j->second, depth + 1)) return false;
    }
    return true;
  }
  const List& x = a.as_list();
  const List& y = b.as_list();
  if (&x == &y) return true;
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!values_equal(x[i], y[i], depth + 1)) return false;
  }
  return true;
}

}  // namespace

Result<Value> function_failure(std::string message) { return Status::Internal(std::move(message)); }

Number Number::from_double(double v) {
  // integer() then picks the kind by sign: 3.0 becomes u64 3 and -3.0 becomes i64 -3, while 2.5
  // stays a float.
  if (auto i = integer_class(v)) return integer(*i);
  return f64(v);
}

// On false, out is left untouched, as for a u64 above INT64_MAX or a float with a fraction.
bool Number::to_i64(int64_t& out) const {
  switch (kind_) {
    case Kind::kU64:
      if (u_ > static_cast<uint64_t>(INT64_MAX)) return false;
      out = static_cast<int64_t>(u_);
      return true;
    case Kind::kI64: out = i_; return true;
    case Kind::kF64:
      // Number::f64 stores a double unchanged, so a float can still hold a whole number here.
      if (auto i = integer_class(f_)) {
        out = *i;
        return true;
      }
      return false;
  }
  return false;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992.
double Number::to_double() const {
  switch (kind_) {
    case Kind::kU64: return static_cast<double>(u_);
    case Kind::kI64: return static_cast<double>(i_);
    case Kind::kF64: return f_;
  }
  return 0;
}

bool Number::is_zero() const {
  switch (kind_) {
    case Kind::kU64: return u_ == 0;
    case Kind::kI64: return i_ == 0;
    // Negative zero counts as zero; a NaN does not, which makes it true in truthy.
    case Kind::kF64: return f_ == 0;
  }
  return true;
}

void Number::append_text(std::string& out) const {
  // The longest integer takes 20 characters, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[32];
  switch (kind_) {
    case Kind::kU64: {
      auto r = std::to_chars(buf, buf + sizeof buf, u_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kI64: {
      auto r = std::to_chars(buf, buf + sizeof buf, i_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kF64: out += format_positional(f_); return;
  }
}

std::string Number::to_text() const {
  std::string s;
  append_text(s);
  return s;
}

bool numbers_equal(const Number& a, const Number& b) {
  bool ordered = true;
  return compare_numbers(a, b, ordered) == 0 && ordered;
}

// A NaN yields 1 with ordered set to false, so callers must look at ordered before they use the
// sign.
int compare_numbers(const Number& a, const Number& b, bool& ordered) {
  ordered = true;
  using K = Number::Kind;
  // In 128 bits, u64 18446744073709551615 stays above i64 -1; a cast to uint64_t would make them
  // equal.
  if (a.kind() != K::kF64 && b.kind() != K::kF64) {
    // Exact integer comparison; i64 values here are always negative or
    // were made deliberately, so widen to 128 bits.
    __int128 x = a.kind() == K::kU64 ? static_cast<__int128>(a.as_u64_raw()) : a.as_i64_raw();
    __int128 y = b.kind() == K::kU64 ? static_cast<__int128>(b.as_u64_raw()) : b.as_i64_raw();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // With a float on either side both become doubles, so large integers are compared after
  // rounding.
  double x = a.to_double();
  double y = b.to_double();
  if (std::isnan(x) || std::isnan(y)) {
    ordered = false;
    return 1;
  }
  return x < y ? -1 : (x > y ? 1 : 0);
}

Value Value::map(Map entries) { return Value(std::make_shared<const Map>(std::move(entries))); }

Value Value::map(std::vector<std::pair<std::string, Value>> entries) {
  return map(Map(std::move(entries)));
}

Value Value::map(std::initializer_list<std::pair<std::string, Value>> entries) {
  // An initializer list holds const elements, so the entries are copied here, unlike in the
  // overloads that move them.
  return map(Map(entries));
}

Value Value::list(List items) { return Value(std::make_shared<const List>(std::move(items))); }

// Copies of one map or list value give the same pointer, while equal containers built separately
// give different ones.
const void* Value::identity() const {
  switch (kind()) {
    case Kind::kMap: return std::get<std::shared_ptr<const Map>>(v_).get();
    case Kind::kList: return std::get<std::shared_ptr<const List>>(v_).get();
    case Kind::kFunction: return reinterpret_cast<const void*>(std::get<NativeFunction>(v_));
    default: return nullptr;
  }
}

// as_map throws std::bad_variant_access when this value is not a map.
const Value* Value::find(std::string_view key) const { return as_map().find(key); }

namespace {

// A key's first eight bytes as a big-endian number (zero-padded), so that
// most comparisons while sorting are one integer comparison.
std::uint64_t key_prefix(const std::string& key) {
  // Unsigned bytes keep the order that std::string compares by. "ab" gives 0x6162000000000000, and
  // so does "ab" followed by a zero byte, so equal prefixes do not prove equal keys.
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 8));
  std::uint64_t prefix = 0;
  for (unsigned char b : bytes) prefix = (prefix << 8) | b;
  return prefix;
}

}  // namespace

// Sorts positions rather than entries, so that each entry moves once, to
// its place.
Map::Map(std::span<Entry> entries, std::vector<std::uint32_t>* placed) {
  // Indexes have 32 bits, so the span must hold fewer than 2^32 entries.
  struct Position {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<Position> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {key_prefix(entries[i].first), i};
  // Reads keys through the span, so no entry may be moved before the sort ends.
  std::sort(order.begin(), order.end(), [&](const Position& a, const Position& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return entries[a.index].first < entries[b.index].first;
  });
  entries_.reserve(entries.size());
  // Starts with each entry marked as dropped; the loop overwrites the mark for those it keeps. For
  // keys b, a, a, b gets 1, one a gets 0 and the other stays kDropped.
  if (placed != nullptr) placed->assign(entries.size(), kDropped);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Position& p = order[i];
    // Equal keys are neighbours now, and unequal prefixes rule them out.
    if (i > 0 && order[i - 1].prefix == p.prefix && entries_.back().first == entries[p.index].first) {
      continue;
    }
    // The size before push_back is the position the entry is about to take.
    if (placed != nullptr) (*placed)[p.index] = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(std::move(entries[p.index]));
  }
}

const Map::Entry* Map::find_entry(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  // lower_bound gives the first key not below the one sought, which on a miss is a different key
  // or the end. The pointer leads into entries_ and holds only while this map does.
  return it != entries_.end() && it->first == key ? &*it : nullptr;
}

const Value* Map::find(std::string_view key) const {
  const Entry* entry = find_entry(key);
  return entry != nullptr ? &entry->second : nullptr;
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::kNoValue:
    case Kind::kNil: return false;
    case Kind::kBool: return as_bool();
    case Kind::kText: return !as_text().empty();
    case Kind::kMap: return !as_map().empty();
    case Kind::kList: return !as_list().empty();
    case Kind::kFunction: return true;
    case Kind::kNumber: return !as_number().is_zero();
  }
  return false;
}

void Value::append_text(std::string& out) const { append_value(out, *this, 0); }

std::string Value::to_text() const {
  // Gives the same bytes as append_text, without the walk through append_value.
  if (is_text()) return as_text();
  std::string s;
  append_text(s);
  return s;
}

bool operator==(const Value& a, const Value& b) { return values_equal(a, b, 0); }

}  // namespace brivel::gotmpl
