#pragma once
// The small part of Unicode the engine needs: UTF-8 decoding and encoding,
// white space, a letter test for identifiers, printability for quoting and
// simple case mapping (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
#include <cstddef>
#include <string>
#include <string_view>

namespace brivel::gotmpl::unicode {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t width;  // bytes consumed; 1 for an invalid byte (cp = U+FFFD)
  bool valid;
};

Decoded decode_multibyte(std::string_view s, std::size_t i);
// Decodes the code point at s[i]; i must be < s.size().
inline Decoded decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  return decode_multibyte(s, i);
}
void append_utf8(std::string& out, char32_t cp);
std::size_t count_runes(std::string_view s);

bool is_space_beyond_ascii(char32_t cp);
bool is_alnum_beyond_ascii(char32_t cp);

// Unicode White_Space.
inline bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return is_space_beyond_ascii(cp);
}
// Letters and digits: ASCII exactly, beyond ASCII an approximation that
// treats the letter blocks as letters and punctuation/symbol blocks as not.
inline bool is_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  return is_alnum_beyond_ascii(cp);
}
// Printable as strconv.IsPrint sees it, approximated beyond Latin-1.
bool is_print(char32_t cp);

char32_t to_upper(char32_t cp);
char32_t to_lower(char32_t cp);

std::string upper(std::string_view s);
std::string lower(std::string_view s);

}  // namespace brivel::gotmpl::unicode
