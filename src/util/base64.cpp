/*
 * Converts between bytes and base64 text by shifting bits through an integer. The encoder packs
 * three bytes into 24 bits and cuts them into four 6-bit indexes; the decoder collects 6 bits per
 * symbol and emits a byte whenever it holds eight. Both directions rest on the one alphabet
 * string, from which the decode table is built at compile time.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace brivel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Each entry starts as kInvalid because 0 is a real value, that of 'A'; a zeroed table would
// accept any byte.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

// A rest of one byte needs two symbols and a rest of two needs three: 4 bytes give 4 + 2 = 6, 5
// bytes give 7.
std::size_t unpadded_length(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

Status decode_error(std::string message) { return Status::InvalidArgument(std::move(message)); }

// The symbol is printed as its byte value, so '-' appears as 45.
Status symbol_error(const char* what, unsigned char symbol, std::size_t offset) {
  return decode_error(std::string(what) + " " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
                      ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Padding padding) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t length = padding == Base64Padding::kPadded ? (n + 2) / 3 * 4 : unpadded_length(n);
  // Filling with '=' first means the places no symbol overwrites are the padding. Without padding
  // the length is exact and none remain.
  std::string out(length, '=');
  char* dst = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *dst++ = kAlphabet[(group >> 18) & 0x3F];
    *dst++ = kAlphabet[(group >> 12) & 0x3F];
    *dst++ = kAlphabet[(group >> 6) & 0x3F];
    *dst++ = kAlphabet[group & 0x3F];
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    // The absent bytes count as zero, which gives the zero spare bits base64_decode insists on:
    // the single byte 0xFF becomes "/w==".
    std::uint32_t group = std::uint32_t{in[i]} << 16;
    if (rest == 2) group |= std::uint32_t{in[i + 1]} << 8;
    *dst++ = kAlphabet[(group >> 18) & 0x3F];
    *dst++ = kAlphabet[(group >> 12) & 0x3F];
    if (rest == 2) *dst++ = kAlphabet[(group >> 6) & 0x3F];
  }
  return out;  // any padding is already in place
}

Result<std::string> base64_decode(std::string_view text) {
  // Stops at two, so a third '=' stays among the symbols and is refused there as invalid.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view symbols = text.substr(0, text.size() - padding);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const auto c = static_cast<unsigned char>(symbols[i]);
    if (kDecode[c] == kInvalid) return symbol_error("Invalid symbol", c, i);
  }
  if (text.size() % 4 != 0) {
    if (symbols.size() % 4 == 1 && padding == 0) return decode_error("Invalid input length.");
    return decode_error("Invalid padding.");
  }

  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  // Older bits fall off the top of `acc` harmlessly, since only the low `bits` bits are still
  // needed, and those never exceed 12.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : symbols) {
    acc = (acc << 6) | kDecode[c];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits of the last symbol that no byte carries must be zero (the canonical
  // encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // For example "QR==" yields the byte 0x41 and leaves the bits 0001, so 'R' at offset 1 is
    // refused; "QQ==" is the accepted form.
    const std::size_t last = symbols.size() - 1;
    return symbol_error("Invalid last symbol", static_cast<unsigned char>(symbols[last]), last);
  }
  return out;
}

}  // namespace brivel
