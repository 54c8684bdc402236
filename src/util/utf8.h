#pragma once
// UTF-8 validation with the error wording that the Lua-facing and JSON-facing
// messages use ("invalid utf-8 sequence of 1 bytes from index 3").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brivel {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence, or 0 when the input ends in the middle
  // of an otherwise valid sequence.
  std::size_t error_len = 0;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
};

// nullopt when the text is valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !check_utf8(text).has_value(); }

}  // namespace brivel
