/*
 * Builds and edits the sorted member list behind a JSON object, and widens numeric values to
 * double. Bulk construction sorts once and drops duplicates. Later lookups, inserts and erases
 * share one binary search, so every change to members_ must leave its keys strictly ascending.
 */
#include "json/value.h"

#include <algorithm>
#include <iterator>

namespace brivel::json {

Object Object::from_members(std::span<Member> members) {
  Object object;
  const std::size_t n = members.size();
  object.members_.reserve(n);
  // Text order is often already sorted; move the members straight over then.
  bool strictly_sorted = true;
  // Equal neighbours fail the strict comparison too, so duplicates take the sorting path below;
  // zero or one member counts as sorted.
  for (std::size_t i = 1; i < n && strictly_sorted; ++i) {
    strictly_sorted = members[i - 1].key < members[i].key;
  }
  if (strictly_sorted) {
    for (Member& member : members) object.members_.push_back(std::move(member));
    return object;
  }
  // Sort positions rather than members, by key and then by text position, so
  // each member moves once and the last of a run of equal keys is the latest.
  std::uint32_t small[32];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (n > std::size(small)) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  // Keys b, a, b give the order 1, 0, 2; the loop below then skips position 0 and keeps a and the
  // b from position 2.
  std::sort(order, order + n, [&members](std::uint32_t a, std::uint32_t b) {
    const int c = members[a].key.compare(members[b].key);
    return c < 0 || (c == 0 && a < b);
  });
  for (std::size_t k = 0; k < n; ++k) {
    // Looks ahead only, so no key is compared after its member has been moved from.
    if (k + 1 < n && members[order[k + 1]].key == members[order[k]].key) continue;
    object.members_.push_back(std::move(members[order[k]]));
  }
  return object;
}

// The explicit span selects the other overload; passing the vector itself would call this one
// again.
Object Object::from_members(std::vector<Member> members) { return from_members(std::span<Member>(members)); }

// May return end() or a member with a greater key, so callers check both before using it.
std::vector<Member>::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}

std::vector<Member>::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  // The pointer refers into members_, so inserting or erasing members can invalidate it.
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

void Object::set(std::string key, Value value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    // The search result is also the insertion point that keeps the order; later members shift up.
    members_.insert(it, Member{std::move(key), std::move(value)});
  }
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

// Dispatches on the held type because std::get does not convert between alternatives.
double Value::number_as_double() const {
  switch (type()) {
    case Type::kUnsigned:
      return static_cast<double>(as_unsigned());
    case Type::kSigned:
      return static_cast<double>(as_signed());
    case Type::kDouble:
      return as_double();
    default:
      return std::get<double>(v_);  // throws: not a number
  }
}

}  // namespace brivel::json
