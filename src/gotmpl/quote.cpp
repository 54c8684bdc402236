/*
 * Converts between Go-syntax literals and the text they stand for. The unquoting functions check
 * the delimiters, then walk the body and hand what follows a backslash to one shared escape
 * decoder, which moves the caller's index past the sequence. The quoting functions go the other
 * way, decoding UTF-8 and choosing an escape for each character by its value. Quoting appends to
 * the caller's buffer, while unquote_string clears it first and may leave a partial result there
 * on failure.
 */
#include "gotmpl/quote.h"

#include "gotmpl/unicode.h"

namespace brivel::gotmpl {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one escape sequence after the backslash at s[i]; `quote` is the
// enclosing quote character. Appends to out; bytes from \x and octal escapes
// are appended as raw bytes. Returns false on a malformed escape.
bool unescape(std::string_view s, std::size_t& i, char quote, std::string& out, char32_t* rune_out) {
  if (i >= s.size()) return false;
  char c = s[i++];
  char32_t value = 0;
  switch (c) {
    case 'a': value = '\a'; break;
    case 'b': value = '\b'; break;
    case 'f': value = '\f'; break;
    case 'n': value = '\n'; break;
    case 'r': value = '\r'; break;
    case 't': value = '\t'; break;
    case 'v': value = '\v'; break;
    case '\\': value = '\\'; break;
    case '\'': case '"':
      // Only the enclosing quote may be escaped, so \' fails inside "..." and \" fails inside
      // '...'.
      if (c != quote) return false;
      value = static_cast<char32_t>(c);
      break;
    case 'x': case 'u': case 'U': {
      int n = c == 'x' ? 2 : (c == 'u' ? 4 : 8);
      if (i + static_cast<std::size_t>(n) > s.size()) return false;
      for (int k = 0; k < n; ++k) {
        int h = hex_value(s[i++]);
        if (h < 0) return false;
        value = value * 16 + static_cast<char32_t>(h);
      }
      if (c == 'x') {
        if (rune_out) *rune_out = value;
        out += static_cast<char>(value);
        return true;
      }
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
      break;
    }
    // c is already the first of three digits, so two more must follow. \101 gives (1*8+0)*8+1 =
    // 65; \400 gives 256, which does not fit a byte and fails.
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      value = static_cast<char32_t>(c - '0');
      if (i + 2 > s.size()) return false;
      for (int k = 0; k < 2; ++k) {
        char d = s[i++];
        if (d < '0' || d > '7') return false;
        value = value * 8 + static_cast<char32_t>(d - '0');
      }
      if (value > 255) return false;
      if (rune_out) *rune_out = value;
      out += static_cast<char>(value);
      return true;
    }
    default:
      return false;
  }
  if (rune_out) *rune_out = value;
  unicode::append_utf8(out, value);
  return true;
}

}  // namespace

bool unquote_string(std::string_view q, std::string& out) {
  out.clear();
  if (q.size() < 2) return false;
  if (q.front() == '`') {
    if (q.back() != '`') return false;
    std::string_view body = q.substr(1, q.size() - 2);
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return true;
  }
  if (q.front() != '"' || q.back() != '"') return false;
  std::string_view body = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    // A bare quote here means the literal closed early. If the body ends in a lone backslash, the
    // final quote was itself escaped, and unescape fails for lack of input.
    if (c == '"' || c == '\n') return false;
    if (c == '\\') {
      ++i;
      if (!unescape(body, i, '"', out, nullptr)) return false;
      continue;
    }
    out += c;
    ++i;
  }
  return true;
}

// out may already be written when the result is false: for 'ab' it holds a before the final length
// test fails.
bool unquote_char(std::string_view q, char32_t& out) {
  if (q.size() < 3 || q.front() != '\'' || q.back() != '\'') return false;
  std::string_view body = q.substr(1, q.size() - 2);
  // unescape has to append somewhere; the code point arrives through out and this text is dropped.
  std::string scratch;
  std::size_t i = 0;
  if (body[0] == '\\') {
    i = 1;
    if (!unescape(body, i, '\'', scratch, &out)) return false;
  } else {
    if (body[0] == '\'' || body[0] == '\n') return false;
    auto d = unicode::decode(body, 0);
    if (!d.valid) return false;
    out = d.cp;
    i = d.width;
  }
  return i == body.size();
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_rune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested before printability, since both characters are printable and would otherwise be written
  // bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && unicode::is_print(r)) : unicode::is_print(r)) {
    unicode::append_utf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto d = unicode::decode(s, i);
    // Invalid UTF-8 is written byte by byte, so unquoting restores the exact bytes.
    if (!d.valid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    append_escaped_rune(out, d.cp, '"', ascii_only);
    i += d.width;
  }
  out += '"';
}

void append_quoted_rune(std::string& out, char32_t r, bool ascii_only) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = unicode::kReplacement;
  out += '\'';
  append_escaped_rune(out, r, '\'', ascii_only);
  out += '\'';
}

bool can_backquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = unicode::decode(s, i);
    if (!d.valid) return false;
    if (d.cp == '`' || d.cp == 0xFEFF) return false;
    // Carriage return is refused because unquote_string drops it from raw literals; newline is
    // refused too.
    if (d.cp < ' ' && d.cp != '\t') return false;
    if (d.cp == 0x7F) return false;
    i += d.width;
  }
  return true;
}

}  // namespace brivel::gotmpl
