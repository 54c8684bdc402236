/*
 * Converts between bytes and standard base64 text, with or without padding on encoding. Both
 * encoders go through append_base64_unpadded, and base64_encode adds the padding afterwards.
 * Decoding is strict: it takes only padded, canonical text and looks characters up in a table
 * built at compile time from the same alphabet.
 */
#include "json/base64.h"

#include <array>
#include <cstdint>

namespace brivel::json {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1, and '=' is one of them.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kDecode = make_decode_table();

// A remainder of one byte needs two characters and two bytes need three: 5 bytes give 4 + 3 = 7.
std::size_t unpadded_length(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

}  // namespace

// Existing content of out is kept. bytes must not point into out, as the resize may move its
// buffer.
void append_base64_unpadded(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t base = out.size();
  out.resize(base + unpadded_length(n));
  char* dst = out.data() + base;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, or "TWFu".
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *dst++ = kAlphabet[(group >> 18) & 0x3F];
    *dst++ = kAlphabet[(group >> 12) & 0x3F];
    *dst++ = kAlphabet[(group >> 6) & 0x3F];
    *dst++ = kAlphabet[group & 0x3F];
  }
  if (n - i == 1) {
    // The unused low bits are zero, as base64_decode demands: "M" gives "TQ".
    const std::uint32_t group = std::uint32_t{in[i]} << 16;
    *dst++ = kAlphabet[(group >> 18) & 0x3F];
    *dst++ = kAlphabet[(group >> 12) & 0x3F];
  } else if (n - i == 2) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *dst++ = kAlphabet[(group >> 18) & 0x3F];
    *dst++ = kAlphabet[(group >> 12) & 0x3F];
    *dst++ = kAlphabet[(group >> 6) & 0x3F];
  }
}

std::string base64_encode_unpadded(std::string_view bytes) {
  std::string out;
  append_base64_unpadded(out, bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 5 bytes reserve 8, for 7 characters and one '='.
  out.reserve((bytes.size() + 2) / 3 * 4);
  append_base64_unpadded(out, bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Empty text decodes to an empty string; white space and misplaced '=' fail.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Looks at the last two characters only; an '=' further forward fails the table lookup.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding positions shift in zero bits, so a group has 24 bits however many characters carry
      // data.
      std::int8_t v = 0;
      if (k < data_chars) {
        v = kDecode[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (data_chars >= 3) out += static_cast<char>((group >> 8) & 0xFF);
    if (data_chars == 4) out += static_cast<char>(group & 0xFF);
    // Bits that no output byte carries must be zero (canonical form).
    if (data_chars == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    // "TWE=" decodes to "Ma", but "TWF=" leaves 0x40 in the low byte and is rejected.
    if (data_chars == 3 && (group & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace brivel::json
