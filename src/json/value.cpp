#include "json/value.h"

#include <algorithm>

namespace brivel::json {

namespace {

bool key_less(const Member& a, const Member& b) { return a.key < b.key; }

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  Object object;
  // Text order is often already sorted; skip the sort then.
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].key < members[i].key)) {
      strictly_sorted = false;
      break;
    }
  }
  if (!strictly_sorted) {
    // Stable, so members with equal keys stay in text order and the last of
    // each run is the one that wins.
    std::stable_sort(members.begin(), members.end(), key_less);
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
  }
  object.members_ = std::move(members);
  return object;
}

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
    members_.insert(it, Member{std::move(key), std::move(value)});
  }
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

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
