#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <string>
#include <string_view>

#include "util/status.h"

namespace brivel::lua_modules {

std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, canonical padding (a length
// that is a multiple of four, "=" only at the end), and unused bits of the
// last symbol zero. The error message names the offending symbol and offset.
Result<std::string> base64_decode(std::string_view text);

}  // namespace brivel::lua_modules
