#include "util/text_key.h"

#include <random>

// The hash is compiled in from the header alone: nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace brivel {

namespace {

std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace

TextKeyer::TextKeyer() : seed_(random_seed()) {}

TextKey TextKeyer::key_of(std::string_view text) const {
  XXH128_hash_t hash = XXH3_128bits_withSeed(text.data(), text.size(), seed_);
  return TextKey{hash.low64, hash.high64};
}

}  // namespace brivel
