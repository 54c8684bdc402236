#include "lua/script_text.h"

#include <cctype>

namespace brivel::lua {

namespace {

// The offset just past the "]", "="..., "]" that closes a long bracket
// with `equals` equal signs, searching from `from`; the end if none.
std::size_t long_bracket_end(std::string_view text, std::size_t from, std::size_t equals) {
  for (std::size_t close = text.find(']', from); close != std::string_view::npos;
       close = text.find(']', close + 1)) {
    std::size_t j = close + 1;
    while (j < text.size() && text[j] == '=') ++j;
    if (j - close - 1 == equals && j < text.size() && text[j] == ']') return j + 1;
  }
  return text.size();
}

// Skips blanks and comments; returns the offset of the first token.
std::size_t first_token(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (text.compare(i, 2, "--") == 0) {
      i += 2;
      // A long comment: --[[ ... ]] or --[==[ ... ]==].
      if (i < text.size() && text[i] == '[') {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] == '=') ++j;
        if (j < text.size() && text[j] == '[') {
          i = long_bracket_end(text, j + 1, j - i - 1);
          continue;
        }
      }
      std::size_t eol = text.find('\n', i);
      i = eol == std::string_view::npos ? text.size() : eol + 1;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

bool starts_with_statement(std::string_view script) {
  static constexpr std::string_view kKeywords[] = {"local", "return", "if",    "for",  "while",
                                                   "do",    "repeat", "goto", "break"};
  std::size_t start = first_token(script);
  if (script.compare(start, 2, "::") == 0) return true;
  std::size_t end = start;
  while (end < script.size() &&
         (std::isalnum(static_cast<unsigned char>(script[end])) || script[end] == '_')) {
    ++end;
  }
  std::string_view word = script.substr(start, end - start);
  for (std::string_view keyword : kKeywords) {
    if (word == keyword) return true;
  }
  return false;
}

}  // namespace brivel::lua
