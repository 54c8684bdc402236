#pragma once
// The template lexer: a state machine in the manner of Go's text/template
// lexer, where each state function scans a piece of input, emits items and
// names the next state. Items are produced on demand by next().
#include <cstddef>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brivel::gotmpl {

enum class ItemType {
  kError,         // val is the error text; lexing stops
  kBool,          // true or false
  kChar,          // a printable ASCII character inside an action, such as ','
  kCharConstant,  // a character constant with its quotes
  kColonEquals,   // :=
  kEOF,
  kField,       // .name
  kIdentifier,  // a function name
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,  // `...` with its quotes
  kRightDelim,
  kRightParen,
  kSpace,
  kString,    // "..." with its quotes
  kText,      // plain text outside actions
  kVariable,  // $ or $name
  // Keywords.
  kBlock,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  ItemType type = ItemType::kEOF;
  std::size_t pos = 0;   // byte offset in the input
  std::string_view val;  // points into the input (or the lexer's error text)
};

// The 1-based line of input[pos]. Lines are only needed for failure texts,
// so they are counted then rather than tracked per item.
int line_at(std::string_view input, std::size_t pos);

// How an item appears in messages: its text, or "EOF".
std::string item_to_string(const Item& item);

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  // The next item. After kEOF or kError the same item is returned again.
  Item next();

 private:
  enum class State {
    kText, kLeftDelim, kComment, kRightDelim, kInsideAction, kSpace, kIdentifier,
    kField, kVariable, kChar, kNumber, kQuote, kRawQuote, kDone,
  };

  State step(State s);
  State lex_text();
  State lex_left_delim();
  State lex_comment();
  State lex_right_delim();
  State lex_inside_action();
  State lex_space();
  State lex_identifier();
  State lex_field_or_variable(ItemType type);
  State lex_char();
  std::optional<State> scan_word();
  State lex_escaped_until(char32_t close, const char* unterminated, ItemType type);
  State lex_number();
  State lex_quote();
  State lex_raw_quote();

  // Reads the code point at pos_ and advances; returns false at the end.
  bool next_rune(char32_t& cp) {
    if (pos_ >= input_.size()) {
      width_ = 0;
      return false;
    }
    auto b = static_cast<unsigned char>(input_[pos_]);
    if (b < 0x80) {
      cp = b;
      width_ = 1;
      ++pos_;
      return true;
    }
    return next_multibyte_rune(cp);
  }
  bool next_multibyte_rune(char32_t& cp);
  void backup() { pos_ -= width_; width_ = 0; }
  bool peek_rune(char32_t& cp) const;
  bool accept(std::string_view valid);
  void accept_run(std::string_view valid);
  bool at_terminator() const;
  // Whether a right delimiter (possibly with a trim marker) starts at pos_.
  bool at_right_delim(bool& trim) const;
  bool scan_number();

  void emit(ItemType t);
  void ignore() { start_ = pos_; }
  State error(std::string message);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::size_t width_ = 0;
  int paren_depth_ = 0;
  State state_ = State::kText;
  // Items emitted but not yet returned; a state emits at most two.
  std::array<Item, 4> pending_;
  std::size_t pending_begin_ = 0;
  std::size_t pending_end_ = 0;
  Item last_;
  bool finished_ = false;
  std::string error_text_;
};

}  // namespace brivel::gotmpl
