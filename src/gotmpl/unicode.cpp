/*
 * Decodes and encodes UTF-8, and classifies and cases code points by hand-written ranges instead
 * of full Unicode tables. The header's inline functions settle ASCII themselves and call in here
 * for the rest. A malformed byte decodes as U+FFFD with width 1 and valid false, so loops that
 * step by width still advance on malformed text. upper and lower run to_upper or to_lower over
 * each rune, or over each byte when the text is pure ASCII.
 */
#include "gotmpl/unicode.h"

#include <algorithm>

namespace brivel::gotmpl::unicode {

// Expects a byte of 0x80 or more at s[i], as decode has handled ASCII. Failures return width 1, so
// the next call resumes at the following byte instead of skipping text. Example: E2 82 AC starts
// with cp 2, which becomes 0x82 and then 0x20AC, with width 3.
Decoded decode_multibyte(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could start only overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1, false};
  }
  // A sequence cut off by the end of the text must fail before the loop reads past it.
  if (i + need >= s.size()) return {kReplacement, 1, false};
  for (std::size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte does not rule these out: E0 80 80 gives 0, below its min of 0x800, and F4 can
  // lead to values above 0x10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1, false};
  return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values beyond Unicode have no valid UTF-8 form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each malformed byte counts as one rune, so a cut-off E2 82 counts as two.
std::size_t count_runes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).width) ++n;
  return n;
}

bool is_space_beyond_ascii(char32_t cp) {
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

}  // namespace

bool is_alnum_beyond_ascii(char32_t cp) {
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA || in(cp, 0xB2, 0xB3) || cp == 0xB9 ||
                        in(cp, 0xBC, 0xBE);
  if (cp == 0xD7 || cp == 0xF7) return false;
  // Matters for U+1680; the other spaces from 0xC0 up fall into the ranges below.
  if (is_space(cp)) return false;
  // Punctuation, symbols, arrows, math, box drawing, dingbats, CJK
  // punctuation, private use, specials and the half/full-width forms' ASCII
  // punctuation.
  if (in(cp, 0x2000, 0x2BFF) || in(cp, 0x2E00, 0x2E7F) || in(cp, 0x3000, 0x303F) ||
      in(cp, 0xE000, 0xF8FF) || in(cp, 0xFE10, 0xFE6F) || in(cp, 0xFFF0, 0xFFFF) ||
      in(cp, 0xFF00, 0xFF0F) || in(cp, 0xFF1A, 0xFF20) || in(cp, 0xFF3B, 0xFF40) ||
      in(cp, 0xFF5B, 0xFF65) || in(cp, 0x1F000, 0x1FAFF) || in(cp, 0x0300, 0x036F)) {
    return false;
  }
  // Whatever was not excluded above counts as a letter or digit, unassigned code points included.
  return true;
}

bool is_print(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA1) return false;  // C1 controls and the no-break space
  if (cp == 0xAD) return false;
  if (in(cp, 0xD800, 0xDFFF) || cp > 0x10FFFF) return false;
  if (in(cp, 0x2000, 0x200F) || in(cp, 0x2028, 0x202F) || in(cp, 0x205F, 0x206F)) return false;
  // U+FFFD is not in these ranges and so stays printable.
  if (cp == 0x3000 || cp == 0xFEFF || in(cp, 0xFFF0, 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) {
    return false;
  }
  if (in(cp, 0xE000, 0xF8FF) || in(cp, 0xF0000, 0x10FFFF)) return false;
  return true;
}

char32_t to_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  if (cp == 0xB5) return 0x39C;
  if (cp == 0xFF) return 0x178;
  if ((in(cp, 0xE0, 0xFE) && cp != 0xF7)) return cp - 32;
  if (in(cp, 0x100, 0x17F)) {
    if (cp == 0x131) return 'I';
    if (cp == 0x17F) return 'S';
    // In these two runs the capital is the odd one of a pair (0x13A becomes 0x139); in the rest of
    // the block it is the even one (0x101 becomes 0x100).
    if (in(cp, 0x139, 0x148) || in(cp, 0x179, 0x17E)) return (cp % 2 == 0) ? cp - 1 : cp;
    if (cp == 0x138 || cp == 0x149) return cp;
    return (cp % 2 == 1) ? cp - 1 : cp;
  }
  if (in(cp, 0x3B1, 0x3C9) && cp != 0x3C2) return cp - 32;
  // Final sigma shares its capital with 0x3C3; subtracting 32 would give the unassigned 0x3A2.
  if (cp == 0x3C2) return 0x3A3;
  if (in(cp, 0x3AC, 0x3AC)) return 0x386;
  if (in(cp, 0x3AD, 0x3AF)) return cp - 37;
  if (cp == 0x3CC) return 0x38C;
  if (in(cp, 0x3CD, 0x3CE)) return cp - 63;
  if (in(cp, 0x430, 0x44F)) return cp - 32;
  if (in(cp, 0x450, 0x45F)) return cp - 80;
  // The two excluded ranges do not follow the even capital, odd small pairing and are returned as
  // they are.
  if (in(cp, 0x460, 0x4FF) && !in(cp, 0x482, 0x489) && !in(cp, 0x4C0, 0x4CE)) {
    return (cp % 2 == 1) ? cp - 1 : cp;
  }
  return cp;
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (in(cp, 0xC0, 0xDE) && cp != 0xD7) return cp + 32;
  // Must come before the block below, which would turn 0x178 into 0x179.
  if (cp == 0x178) return 0xFF;
  if (in(cp, 0x100, 0x17F)) {
    if (cp == 0x130) return 'i';
    if (cp == 0x17F || cp == 0x138 || cp == 0x149 || cp == 0x131) return cp;
    if (in(cp, 0x139, 0x148) || in(cp, 0x179, 0x17E)) return (cp % 2 == 1) ? cp + 1 : cp;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (in(cp, 0x391, 0x3A9) && cp != 0x3A2) return cp + 32;
  if (cp == 0x386) return 0x3AC;
  if (in(cp, 0x388, 0x38A)) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (in(cp, 0x38E, 0x38F)) return cp + 63;
  if (in(cp, 0x410, 0x42F)) return cp + 32;
  if (in(cp, 0x400, 0x40F)) return cp + 80;
  if (in(cp, 0x460, 0x4FF) && !in(cp, 0x482, 0x489) && !in(cp, 0x4C0, 0x4CE)) {
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  return cp;
}

namespace {

template <typename Map>
std::string map_runes(std::string_view s, Map f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    if (d.valid) {
      append_utf8(out, f(d.cp));
    } else {
      out += s[i];  // keep invalid bytes as they are
    }
    i += d.width;
  }
  return out;
}

// Most texts a template cases are ASCII, where each byte is its own rune:
// cased in place, without decoding and encoding each one.
template <typename Map>
std::string map_ascii_or_runes(std::string_view s, Map f) {
  if (!std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return map_runes(s, f);
  }
  std::string out(s);
  // Narrowing to char loses nothing only as long as f maps ASCII to ASCII, as to_upper and
  // to_lower do.
  for (char& c : out) c = static_cast<char>(f(static_cast<char32_t>(c)));
  return out;
}

}  // namespace

// One rune maps to one rune, so sharp s (U+00DF) stays as it is.
std::string upper(std::string_view s) { return map_ascii_or_runes(s, to_upper); }
std::string lower(std::string_view s) { return map_ascii_or_runes(s, to_lower); }

}  // namespace brivel::gotmpl::unicode
