#pragma once
// Go-style quoting and unquoting of string and character literals.
#include <string>
#include <string_view>

namespace brivel::gotmpl {

// "..." with Go escapes, or `...` raw (carriage returns dropped).
bool unquote_string(std::string_view quoted, std::string& out);
// '...' holding exactly one character or escape.
bool unquote_char(std::string_view quoted, char32_t& out);

// Double-quoted with Go escapes; with ascii_only every non-ASCII character
// is escaped too.
void append_quoted(std::string& out, std::string_view s, bool ascii_only);
// Single-quoted character literal.
void append_quoted_rune(std::string& out, char32_t r, bool ascii_only);
// Whether s can be written between backquotes unchanged.
bool can_backquote(std::string_view s);

}  // namespace brivel::gotmpl
