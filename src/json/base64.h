#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /).
#include <optional>
#include <string>
#include <string_view>

namespace brivel::json {

// Without padding: three bytes give four characters, a final single byte two
// characters, a final pair of bytes three; never a '='. Empty input gives "".
std::string base64_encode_unpadded(std::string_view bytes);
void append_base64_unpadded(std::string& out, std::string_view bytes);

// With '=' padding to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// Strict decoding of padded text: the length must be a multiple of four,
// padding may only end the text, and the unused bits of the last group must
// be zero. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace brivel::json
