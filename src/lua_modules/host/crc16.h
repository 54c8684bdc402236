#pragma once
#include <cstdint>
#include <string_view>

namespace brivel::lua_modules {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no
// final XOR. "123456789" gives 0x31C3.
std::uint16_t crc16_xmodem(std::string_view bytes);

}  // namespace brivel::lua_modules
