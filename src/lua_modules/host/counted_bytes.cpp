#include "lua_modules/host/counted_bytes.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace brivel::lua_modules {

CountedBytes::~CountedBytes() { release_all(); }

CountedBytes::CountedBytes(CountedBytes&& other) noexcept
    : account_(other.account_), text_(std::move(other.text_)), charged_(other.charged_) {
  other.text_ = std::string();
  other.charged_ = 0;
}

CountedBytes& CountedBytes::operator=(CountedBytes&& other) noexcept {
  if (this != &other) {
    release_all();
    account_ = other.account_;
    text_ = std::move(other.text_);
    charged_ = other.charged_;
    other.text_ = std::string();
    other.charged_ = 0;
  }
  return *this;
}

void CountedBytes::release_all() {
  if (account_ && charged_ > 0) account_->release(charged_);
  charged_ = 0;
}

bool CountedBytes::append(std::string_view bytes) {
  if (bytes.size() > text_.capacity() - text_.size()) {
    if (bytes.size() > std::numeric_limits<std::size_t>::max() / 4 - text_.size()) return false;
    if (!grow(text_.size() + bytes.size())) return false;
  }
  text_.append(bytes);
  return true;
}

// Doubles the storage so that appending stays linear, but near the bound
// takes whatever is left instead: a body that fits must not fail only
// because doubling would not. Old and new storage coexist while the bytes
// move, so the new storage is charged before the old is given back.
bool CountedBytes::grow(std::size_t needed) {
  std::size_t target = std::max(needed, text_.capacity() * 2);
  if (account_) {
    target = std::min(target, account_->left());
    if (target < needed || !account_->charge(target)) return false;
  }
  try {
    text_.reserve(target);
  } catch (const std::exception&) {  // bad_alloc, length_error
    if (account_) account_->release(target);
    return false;
  }
  release_all();
  charged_ = target;
  return true;
}

}  // namespace brivel::lua_modules
