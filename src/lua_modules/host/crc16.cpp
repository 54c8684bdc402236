// crc16: one function, compute(text), the CRC-16/XMODEM of the text's bytes.
#include "lua_modules/host/crc16.h"

#include <array>

#include "lua/args.h"
#include "lua/functions.h"
#include "lua_modules/modules.h"

namespace brivel::lua_modules {

namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // Applies the polynomial when the bit shifted out was 1. For byte 1, seven shifts take
      // 0x0100 to 0x8000; the eighth gives 0x10000 ^ 0x1021, which the cast cuts to 0x1021.
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kTable = make_table();

int crc16_compute(lua_State* L) {
  std::string_view text = lua::text_arg(L, 1, "compute");
  lua_pushinteger(L, crc16_xmodem(text));
  return 1;
}

}  // namespace

std::uint16_t crc16_xmodem(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    // The sum's high byte, mixed with the input byte, picks the entry that does eight bit steps at
    // once; the cast drops what was shifted past bit 15.
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ c) & 0xFF]);
  }
  return crc;
}

int open_crc16(lua_State* L) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  static const luaL_Reg functions[] = {{"compute", crc16_compute}, {nullptr, nullptr}};
  lua::push_function_table(L, functions);
  // Entering the table in package.loaded lets require("crc16") return it without searching.
  lua_setfield(L, -2, "crc16");
  lua_pop(L, 2);
  return 0;
}

}  // namespace brivel::lua_modules
