/*
 * Encodes bytes as padded Base64 and decodes it strictly, both from one alphabet, as the decode
 * table is computed from it at compile time. Decoding checks in stages: symbols first, then length
 * and padding, then the leftover bits, and the first stage that fails decides the error.
 */
#include "lua_modules/host/base64.h"

#include <array>
#include <cstdint>

namespace brivel::lua_modules {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  // Zero is the value of 'A', so entries outside the alphabet need a mark beyond 0 to 63.
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

Status decode_error(std::string message) {
  return Status(StatusCode::kInvalidArgument, std::move(message));
}

Status invalid_symbol(unsigned char c, std::size_t offset) {
  return decode_error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) +
                      ".");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from sign-extending over their neighbours. "Man" becomes
    // 0x4D616E, split into 19, 22, 5, 46: "TWFu".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain at most, and the missing low bits are zero: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // Padding: at most two "=" and only as the last characters.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A third or misplaced "=" stays among the symbols and fails the lookup: "A===" reports symbol
  // 61 at offset 1.
  std::string_view symbols = text.substr(0, text.size() - padding);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    auto c = static_cast<unsigned char>(symbols[i]);
    if (kDecode[c] == kInvalid) return invalid_symbol(c, i);
  }
  if (text.size() % 4 != 0) {
    // One symbol past a full group holds 6 bits, less than a byte, so no padding could complete
    // it; "TWE" merely lacks its "=".
    if (symbols.size() % 4 == 1 && padding == 0) {
      return decode_error("Invalid input length.");
    }
    return decode_error("Invalid padding.");
  }
  if (padding > 0 && symbols.size() % 4 == 1) return decode_error("Invalid padding.");

  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : symbols) {
    // Bits already written may shift out of acc, since only the low `bits` bits still count; that
    // number runs 6, 4, 2, 0 over each group.
    acc = (acc << 6) | kDecode[c];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits of the last symbol must be zero for a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Leftover bits imply at least one symbol, so this cannot underflow. "TR==" ends in R = 17,
    // whose low four bits are 0001, and is refused at offset 1; "TQ==" passes.
    std::size_t last = symbols.size() - 1;
    return decode_error("Invalid last symbol " +
                        std::to_string(static_cast<unsigned char>(symbols[last])) + ", offset " +
                        std::to_string(last) + ".");
  }
  return out;
}

}  // namespace brivel::lua_modules
