#include "lua_modules/wasmer/text_nesting.h"

#include <algorithm>

#include "scheduler/stack.h"

namespace brivel::lua_modules::wasmer {

namespace {

// Native stack per level, measured on wabt 1.0.32: the parser takes about
// 800 bytes for a folded `(block`, 660 for a plain `block` and 480 per
// parenthesis of a folded `if`; writing takes 150 and freeing 32. With room
// to spare.
constexpr std::size_t kStackPerLevel = 1024;
// Kept free for everything else (lexer, validator, error messages).
constexpr std::size_t kStackReserve = std::size_t{256} << 10;
// Assumed when the thread's stack is unknown.
constexpr std::size_t kUnknownStack = std::size_t{1} << 20;

bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' ||
         c == '"';
}

// Index just past a block comment starting at i ("(;"), nested ones included.
std::size_t skip_block_comment(std::string_view text, std::size_t i) {
  std::size_t depth = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "(;") == 0) {
      ++depth;
      i += 2;
    } else if (text.compare(i, 2, ";)") == 0) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return i;
}

std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return i;
}

bool opens_block(std::string_view word) {
  return word == "block" || word == "loop" || word == "if" || word == "try";
}

bool closes_block(std::string_view word) { return word == "end" || word == "delegate"; }

}  // namespace

std::size_t text_nesting_depth(std::string_view text) {
  std::size_t parens = 0;
  std::size_t blocks = 0;
  std::size_t deepest = 0;
  bool after_paren = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (text.compare(i, 2, "(;") == 0) {
      i = skip_block_comment(text, i);
    } else if (text.compare(i, 2, ";;") == 0) {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '"') {
      i = skip_string(text, i);
      after_paren = false;
    } else if (c == '(') {
      ++parens;
      after_paren = true;
      ++i;
    } else if (c == ')') {
      if (parens > 0) --parens;
      after_paren = false;
      ++i;
    } else if (is_delimiter(c)) {
      ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_delimiter(text[end])) ++end;
      std::string_view word = text.substr(i, end - i);
      // A folded `(block` is counted by its parenthesis.
      if (!after_paren && opens_block(word)) ++blocks;
      if (closes_block(word) && blocks > 0) --blocks;
      after_paren = false;
      i = end;
    }
    deepest = std::max(deepest, parens + blocks);
  }
  return deepest;
}

std::size_t text_nesting_allowed() {
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  const char* low = current_stack_low();
  std::size_t left = low != nullptr && here > low ? static_cast<std::size_t>(here - low)
                                                  : kUnknownStack;
  return left > kStackReserve ? (left - kStackReserve) / kStackPerLevel : 0;
}

}  // namespace brivel::lua_modules::wasmer
