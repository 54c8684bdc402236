#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace brivel {

namespace {

// The offset of the first byte at or after `i` that is not ASCII, checking
// sixteen bytes a step: scripts and JSON texts are mostly ASCII.
std::size_t skip_ascii(const unsigned char* s, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 16 <= n) {
    std::uint64_t a, b;
    std::memcpy(&a, s + i, 8);
    std::memcpy(&b, s + i + 8, 8);
    if (((a | b) & kHighBits) != 0) break;
    i += 16;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i = skip_ascii(s, i + 1, n);
      continue;
    }
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    // Count how many bytes of the sequence are well formed (maximal subpart).
    std::size_t good = 1;
    for (; good < width; ++good) {
      if (i + good >= n) return Utf8Error{i, 0};
      unsigned char b = s[i + good];
      unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
      if (b < l || b > h) return Utf8Error{i, good};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace brivel
