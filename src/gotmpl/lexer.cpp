/*
 * Cuts template text into items, handed out one at a time. next() runs one state after another
 * until a state queues an item; each state reads on from pos_ and names the state that follows,
 * from text to opening delimiter, through the pieces of the action, to closing delimiter and back
 * to text. start_ marks where the current item begins, and emit() cuts the item there and moves
 * start_ up to pos_. Items are views, so the input must outlive them, and the first error or the
 * end of input is final.
 */
#include "gotmpl/lexer.h"

#include <algorithm>

#include "gotmpl/unicode.h"

namespace brivel::gotmpl {

namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftTrimMarker = "- ";
constexpr std::string_view kRightTrimMarker = " -";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

struct Keyword {
  std::string_view word;
  ItemType type;
};
constexpr Keyword kKeywords[] = {
    {"block", ItemType::kBlock}, {"define", ItemType::kDefine}, {"else", ItemType::kElse},
    {"end", ItemType::kEnd},     {"if", ItemType::kIf},         {"nil", ItemType::kNil},
    {"range", ItemType::kRange}, {"template", ItemType::kTemplate}, {"with", ItemType::kWith},
};

// Bytes of white space at the end of s.
std::size_t trailing_space(std::string_view s) {
  // Scans forward and remembers where the last non-blank ended: "a b  " gives 3, so 5 - 3 = 2
  // bytes are blank. An invalid byte counts as non-blank and is never trimmed.
  std::size_t last_non_space_end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = unicode::decode(s, i);
    i += d.width;
    if (!unicode::is_space(d.cp) || !d.valid) last_non_space_end = i;
  }
  return s.size() - last_non_space_end;
}

// Bytes of white space at the start of s.
std::size_t leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = unicode::decode(s, i);
    if (!d.valid || !unicode::is_space(d.cp)) break;
    i += d.width;
  }
  return i;
}

}  // namespace

int line_at(std::string_view input, std::size_t pos) {
  pos = std::min(pos, input.size());
  return 1 + static_cast<int>(std::count(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

std::string item_to_string(const Item& item) {
  if (item.type == ItemType::kEOF) return "EOF";
  return std::string(item.val);
}

Item Lexer::next() {
  if (finished_) return last_;
  // States run only while the queue is empty and none queues more than two items, such as last
  // text and kEOF, so pending_ needs room for two once the indices restart at 0.
  if (pending_begin_ == pending_end_) pending_begin_ = pending_end_ = 0;
  while (pending_begin_ == pending_end_ && state_ != State::kDone) state_ = step(state_);
  if (pending_begin_ == pending_end_) {
    // Only reachable if a state ended without emitting; treat as the end.
    last_ = Item{ItemType::kEOF, input_.size(), {}};
    finished_ = true;
    return last_;
  }
  Item item = pending_[pending_begin_++];
  // Further calls repeat this item, so a parser may read past the end.
  if (item.type == ItemType::kEOF || item.type == ItemType::kError) {
    finished_ = true;
    last_ = item;
  }
  return item;
}

Lexer::State Lexer::step(State s) {
  switch (s) {
    case State::kText: return lex_text();
    case State::kLeftDelim: return lex_left_delim();
    case State::kComment: return lex_comment();
    case State::kRightDelim: return lex_right_delim();
    case State::kInsideAction: return lex_inside_action();
    case State::kSpace: return lex_space();
    case State::kIdentifier: return lex_identifier();
    case State::kField: return lex_field_or_variable(ItemType::kField);
    case State::kVariable: return lex_field_or_variable(ItemType::kVariable);
    case State::kChar: return lex_char();
    case State::kNumber: return lex_number();
    case State::kQuote: return lex_quote();
    case State::kRawQuote: return lex_raw_quote();
    case State::kDone: return State::kDone;
  }
  return State::kDone;
}

bool Lexer::next_multibyte_rune(char32_t& cp) {
  auto d = unicode::decode_multibyte(input_, pos_);
  cp = d.cp;
  width_ = d.width;
  pos_ += width_;
  return true;
}

bool Lexer::peek_rune(char32_t& cp) const {
  if (pos_ >= input_.size()) return false;
  cp = unicode::decode(input_, pos_).cp;
  return true;
}

bool Lexer::accept(std::string_view valid) {
  if (pos_ < input_.size() && valid.find(input_[pos_]) != std::string_view::npos) {
    ++pos_;
    width_ = 1;
    return true;
  }
  return false;
}

void Lexer::accept_run(std::string_view valid) {
  while (accept(valid)) {
  }
}

void Lexer::emit(ItemType t) {
  pending_[pending_end_++] = Item{t, start_, input_.substr(start_, pos_ - start_)};
  start_ = pos_;
}

Lexer::State Lexer::error(std::string message) {
  // The text moves into the lexer first because the item only views it.
  error_text_ = std::move(message);
  pending_[pending_end_++] = Item{ItemType::kError, start_, error_text_};
  return State::kDone;
}

bool Lexer::at_right_delim(bool& trim) const {
  std::string_view rest = input_.substr(pos_);
  if (rest.starts_with(kRightDelim)) {
    trim = false;
    return true;
  }
  // A minus needs a blank before it to be a trim marker: in x -}} it is one, in x-}} it isn't.
  // trim is set only when the answer is true.
  if (rest.starts_with(kRightTrimMarker) && rest.substr(kRightTrimMarker.size()).starts_with(kRightDelim)) {
    trim = true;
    return true;
  }
  return false;
}

bool Lexer::at_terminator() const {
  // Says whether a word may end here; the end of input counts, and a single closing brace is
  // enough.
  if (pos_ >= input_.size()) return true;
  switch (input_[pos_]) {
    case '.': case ',': case '|': case ':': case ')': case '(':
    case ' ': case '\t': case '\r': case '\n':
      return true;
    default:
      return input_[pos_] == kRightDelim[0];
  }
}

Lexer::State Lexer::lex_text() {
  width_ = 0;
  auto found = input_.find(kLeftDelim, pos_);
  if (found == std::string_view::npos) {
    pos_ = input_.size();
    if (pos_ > start_) emit(ItemType::kText);
    emit(ItemType::kEOF);
    return State::kDone;
  }
  pos_ = found;
  std::size_t trim = 0;
  // For "a  {{- x" the delimiter is at 3 and 2 blanks are trimmed: the text item ends at 1, then
  // pos_ returns to 3 so that ignore() drops the blanks.
  if (input_.substr(found + kLeftDelim.size()).starts_with(kLeftTrimMarker)) {
    trim = trailing_space(input_.substr(start_, pos_ - start_));
  }
  pos_ -= trim;
  if (pos_ > start_) emit(ItemType::kText);
  pos_ += trim;
  ignore();
  return State::kLeftDelim;
}

Lexer::State Lexer::lex_left_delim() {
  pos_ += kLeftDelim.size();
  bool trim = input_.substr(pos_).starts_with(kLeftTrimMarker);
  std::size_t after_marker = trim ? kLeftTrimMarker.size() : 0;
  // Checked before anything is emitted, so a comment leaves no delimiter items behind.
  if (input_.substr(pos_ + after_marker).starts_with(kLeftComment)) {
    pos_ += after_marker;
    ignore();
    return State::kComment;
  }
  // Emitted before the marker is skipped, so the item is the bare delimiter.
  emit(ItemType::kLeftDelim);
  pos_ += after_marker;
  ignore();
  paren_depth_ = 0;
  return State::kInsideAction;
}

Lexer::State Lexer::lex_comment() {
  pos_ += kLeftComment.size();
  auto end = input_.find(kRightComment, pos_);
  if (end == std::string_view::npos) return error("unclosed comment");
  pos_ = end + kRightComment.size();
  bool trim = false;
  if (!at_right_delim(trim)) return error("comment end before closing delimiter");
  if (trim) pos_ += kRightTrimMarker.size();
  pos_ += kRightDelim.size();
  if (trim) pos_ += leading_space(input_.substr(pos_));
  ignore();
  return State::kText;
}

Lexer::State Lexer::lex_right_delim() {
  // Entered only after at_right_delim() has matched, so one of the two forms is known to be here.
  bool trim = input_.substr(pos_).starts_with(kRightTrimMarker);
  if (trim) {
    pos_ += kRightTrimMarker.size();
    ignore();
  }
  pos_ += kRightDelim.size();
  emit(ItemType::kRightDelim);
  if (trim) {
    pos_ += leading_space(input_.substr(pos_));
    ignore();
  }
  return State::kText;
}

Lexer::State Lexer::lex_inside_action() {
  bool trim = false;
  // Must come before reading a rune: a trim marker starts with a blank, which would otherwise
  // begin a space item.
  if (at_right_delim(trim)) {
    if (paren_depth_ == 0) return State::kRightDelim;
    return error("unclosed left paren");
  }
  char32_t c = 0;
  if (!next_rune(c) || c == '\r' || c == '\n') return error("unclosed action");
  switch (c) {
    case '"': return State::kQuote;
    case '`': return State::kRawQuote;
    case '$': return State::kVariable;
    case '\'': return State::kChar;
    case '(':
      emit(ItemType::kLeftParen);
      ++paren_depth_;
      return State::kInsideAction;
    case ')':
      // Emitted before the depth check, so a stray parenthesis reaches the parser ahead of the
      // error.
      emit(ItemType::kRightParen);
      if (paren_depth_ == 0) return error("unexpected right paren )");
      --paren_depth_;
      return State::kInsideAction;
    case ':': {
      char32_t n = 0;
      if (next_rune(n) && n == '=') {
        emit(ItemType::kColonEquals);
        return State::kInsideAction;
      }
      return error("expected :=");
    }
    case '|':
      emit(ItemType::kPipe);
      return State::kInsideAction;
    case '.':
      // A dot before a digit starts a number, as in .5; otherwise it starts a field or is the dot
      // itself.
      if (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') {
        backup();
        return State::kNumber;
      }
      return State::kField;
    case '+': case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      backup();
      return State::kNumber;
    default: break;
  }
  if (unicode::is_space(c)) return State::kSpace;
  if (c == '_' || unicode::is_alnum(c)) {
    backup();
    return State::kIdentifier;
  }
  // Printable ASCII punctuation becomes a character item for the parser to
  // judge; control characters are refused here, like any other stray rune.
  if (c >= 0x20 && c < 0x7F) {
    emit(ItemType::kChar);
    return State::kInsideAction;
  }
  std::string msg = "unrecognized character in action ";
  unicode::append_utf8(msg, c);
  return error(std::move(msg));
}

Lexer::State Lexer::lex_space() {
  char32_t c = 0;
  // With two blanks before -}}, the first is the space item and the second belongs to the marker.
  while (peek_rune(c) && unicode::is_space(c)) {
    // A right trim marker (" -}}") ends the space run before its blank.
    bool trim = false;
    if (at_right_delim(trim)) break;
    next_rune(c);
  }
  emit(ItemType::kSpace);
  return State::kInsideAction;
}

// Consumes the rest of an alphanumeric word; the error state when something
// other than a terminator follows it.
std::optional<Lexer::State> Lexer::scan_word() {
  char32_t c = 0;
  // At the end of input the loop just stops, which at_terminator() accepts, so c in the message
  // below is the rune that stopped the word: a#b reports #.
  while (next_rune(c)) {
    if (!(c == '_' || unicode::is_alnum(c))) {
      backup();
      break;
    }
  }
  if (at_terminator()) return std::nullopt;
  std::string msg = "bad character ";
  unicode::append_utf8(msg, c);
  return error(std::move(msg));
}

Lexer::State Lexer::lex_identifier() {
  if (auto failed = scan_word()) return *failed;
  std::string_view word = input_.substr(start_, pos_ - start_);
  ItemType type = ItemType::kIdentifier;
  if (word == "true" || word == "false") {
    type = ItemType::kBool;
  } else {
    // Whole words only, so ending stays an identifier.
    for (const auto& k : kKeywords) {
      if (k.word == word) type = k.type;
    }
  }
  emit(type);
  return State::kInsideAction;
}

Lexer::State Lexer::lex_field_or_variable(ItemType type) {
  // A lone . or $ is complete by itself. start_ still lies on that sign, so the item for $x
  // carries the $.
  if (at_terminator()) {
    emit(type == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
    return State::kInsideAction;
  }
  if (auto failed = scan_word()) return *failed;
  emit(type);
  return State::kInsideAction;
}

// A character constant or an interpreted string: up to the closing
// delimiter that no backslash escapes, on one line.
Lexer::State Lexer::lex_escaped_until(char32_t close, const char* unterminated, ItemType type) {
  bool escaped = false;
  char32_t c = 0;
  while (true) {
    if (!next_rune(c) || c == '\n') return error(unterminated);
    // A second backslash clears the flag, so the quote after two backslashes closes the constant.
    // Escapes are only skipped here, not decoded.
    if (c == '\\' && !escaped) {
      escaped = true;
      continue;
    }
    if (c == close && !escaped) break;
    escaped = false;
  }
  emit(type);
  return State::kInsideAction;
}

Lexer::State Lexer::lex_char() {
  return lex_escaped_until('\'', "unterminated character constant", ItemType::kCharConstant);
}

bool Lexer::scan_number() {
  accept("+-");
  // A leading 0 without x falls through to the decimal branch with the 0 already taken, so 0.5 and
  // 007 pass.
  if (accept("0") && accept("xX")) {
    accept_run("0123456789abcdefABCDEF");
  } else {
    constexpr std::string_view digits = "0123456789";
    accept_run(digits);
    if (accept(".")) accept_run(digits);
    if (accept("eE")) {
      accept("+-");
      accept_run(digits);
    }
  }
  char32_t c = 0;
  // Takes the offending rune too, so 3px is reported as 3p.
  if (peek_rune(c) && unicode::is_alnum(c)) {
    next_rune(c);
    return false;
  }
  return true;
}

Lexer::State Lexer::lex_number() {
  if (!scan_number()) {
    return error("bad number syntax: " + std::string(input_.substr(start_, pos_ - start_)));
  }
  emit(ItemType::kNumber);
  return State::kInsideAction;
}

Lexer::State Lexer::lex_quote() {
  return lex_escaped_until('"', "unterminated quoted string", ItemType::kString);
}

Lexer::State Lexer::lex_raw_quote() {
  // No escapes and no line limit: everything up to the next backquote belongs to the string.
  auto end = input_.find('`', pos_);
  if (end == std::string_view::npos) return error("unterminated raw quoted string");
  pos_ = end + 1;
  emit(ItemType::kRawString);
  return State::kInsideAction;
}

}  // namespace brivel::gotmpl
