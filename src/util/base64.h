#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /), for every part of the
// service that writes or reads it: the event's raw data, the `mime` module
// and the templates' base64encode.
#include <string>
#include <string_view>

#include "util/status.h"

namespace brivel {

enum class Base64Padding : bool { kNone, kPadded };

// Three bytes give four characters. A final single byte gives two characters
// and a final pair three, followed with kPadded by "=" up to a multiple of
// four. Empty input gives "".
std::string base64_encode(std::string_view bytes, Base64Padding padding = Base64Padding::kPadded);

// Strict decoding of padded text: only the standard alphabet, a length that
// is a multiple of four, at most two "=" and only at the end, and the unused
// bits of the last symbol zero. Failures are INVALID_ARGUMENT with one of
// the messages "Invalid symbol {byte}, offset {i}.", "Invalid input
// length.", "Invalid padding." and "Invalid last symbol {byte}, offset {i}.";
// a bad symbol anywhere is reported before a bad length.
Result<std::string> base64_decode(std::string_view text);

}  // namespace brivel
