#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <limits>
#include <system_error>

#include "json/writer.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace brivel::json {

std::string ParseError::to_string() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr const char* kEofWhileParsingList = "EOF while parsing a list";
constexpr const char* kEofWhileParsingObject = "EOF while parsing an object";
constexpr const char* kEofWhileParsingString = "EOF while parsing a string";
constexpr const char* kEofWhileParsingValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedSomeIdent = "expected ident";
constexpr const char* kExpectedSomeValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeAString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimitExceeded = "recursion limit exceeded";

// Arrays and objects may open 127 levels deep; opening the 128th fails.
constexpr int kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when any of the eight bytes needs a look inside a string: a quotation
// mark, a backslash, a control character or a non-ASCII byte.
bool needs_attention(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t has_quote = (quote - kOnes) & ~quote;
  const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t has_control = w - kOnes * 0x20;
  return ((has_quote | has_backslash | has_control | w) & kHigh) != 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char seq[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(seq, 2);
  } else if (cp < 0x10000) {
    const char seq[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                         static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(seq, 3);
  } else {
    const char seq[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                         static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                         static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(seq, 4);
  }
}

// Reads by index over the text. Every parse step returns false after
// recording the error; the position rules follow the reader's contract (see
// reader.h): "fail" reports the cursor, "fail_peek" the byte under it as
// though it had been read.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text.data()), n_(text.size()) {}

  bool parse_value(Value& out);
  bool parse_top_object(Object& out);
  bool expect_end();

  ParseError take_error() { return std::move(error_); }

 private:
  bool fail_at(const char* description, std::size_t index);
  bool fail(const char* description) { return fail_at(description, i_); }
  bool fail_peek(const char* description) { return fail_at(description, std::min(n_, i_ + 1)); }
  bool fail_invalid_type(const std::string& unexpected, std::size_t index);

  void skip_whitespace() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }

  bool enter_nesting() {
    if (--remaining_depth_ == 0) return fail_peek(kRecursionLimitExceeded);
    ++i_;  // the opening bracket
    return true;
  }
  void leave_nesting() { ++remaining_depth_; }

  // What the scan of a number found, for the choice of its value.
  struct NumberScan {
    std::uint64_t significand = 0;  // the integer part, while it fits
    bool is_double = false;         // a fraction, an exponent or a too long integer
    bool all_digits_zero = true;
    // Decimal exponent of the leading significant digit, explicit exponent
    // included; only consulted when the value is out of the double range.
    std::int64_t lead_exponent = 0;
    bool exponent_overflows_to_zero = false;  // zero, or shrunk by an exponent past 32 bits
  };

  bool parse_ident(std::string_view rest);
  bool parse_number(Value& out, bool negative);
  bool scan_integer_part(NumberScan& scan);
  bool scan_fraction(NumberScan& scan);
  bool scan_exponent(NumberScan& scan);
  static Value integer_value(std::uint64_t magnitude, bool negative);
  bool read_double(Value& out, std::size_t start, std::int64_t lead_exponent);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool read_hex4(std::uint32_t& out);
  bool parse_array(Value& out);
  bool parse_object_members(Object& out);
  bool parse_non_object_top();

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth;
  std::vector<Value> element_stack_;
  std::vector<Member> member_stack_;
  ParseError error_;
};

bool Reader::fail_at(const char* description, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  error_ = ParseError{description, line, index - line_start};
  return false;
}

bool Reader::fail_invalid_type(const std::string& unexpected, std::size_t index) {
  const std::string description = "invalid type: " + unexpected + ", expected a map";
  return fail_at(description.c_str(), index);
}

bool Reader::expect_end() {
  skip_whitespace();
  if (i_ < n_) return fail_peek(kTrailingCharacters);
  return true;
}

bool Reader::parse_value(Value& out) {
  skip_whitespace();
  if (i_ == n_) return fail_peek(kEofWhileParsingValue);
  switch (s_[i_]) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '-':
      ++i_;
      return parse_number(out, true);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parse_number(out, false);
    case '"': {
      ++i_;
      std::string s;
      if (!parse_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[':
      return parse_array(out);
    case '{': {
      if (!enter_nesting()) return false;
      Object object;
      if (!parse_object_members(object)) return false;
      leave_nesting();
      out = Value(std::move(object));
      return true;
    }
    default:
      return fail_peek(kExpectedSomeValue);
  }
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ == n_) return fail(kEofWhileParsingValue);
    if (s_[i_++] != expected) return fail(kExpectedSomeIdent);
  }
  return true;
}

// The cursor is on the first digit (after the minus sign of a negative
// number). Scans the integer part, the fraction and the exponent, then makes
// an exact integer or the nearest double of the text.
bool Reader::parse_number(Value& out, bool negative) {
  const std::size_t start = negative ? i_ - 1 : i_;
  NumberScan scan;
  if (!scan_integer_part(scan) || !scan_fraction(scan) || !scan_exponent(scan)) return false;
  if (scan.exponent_overflows_to_zero) {
    out = Value(negative ? -0.0 : 0.0);
    return true;
  }
  if (!scan.is_double) {
    out = integer_value(scan.significand, negative);
    return true;
  }
  return read_double(out, start, scan.lead_exponent);
}

bool Reader::scan_integer_part(NumberScan& scan) {
  if (i_ == n_) return fail(kEofWhileParsingValue);
  const char first = s_[i_++];
  if (first == '0') {
    // A single leading zero only.
    if (i_ < n_ && is_digit(s_[i_])) return fail_peek(kInvalidNumber);
    return true;
  }
  if (first < '1' || first > '9') return fail(kInvalidNumber);
  scan.significand = static_cast<std::uint64_t>(first - '0');
  scan.all_digits_zero = false;
  while (i_ < n_ && is_digit(s_[i_])) {
    const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
    if (!scan.is_double) {
      if (scan.significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        scan.is_double = true;  // more integer digits than a u64 holds
      } else {
        scan.significand = scan.significand * 10 + digit;
      }
    }
    ++scan.lead_exponent;
    ++i_;
  }
  return true;
}

bool Reader::scan_fraction(NumberScan& scan) {
  if (i_ == n_ || s_[i_] != '.') return true;
  ++i_;
  const std::size_t fraction_start = i_;
  while (i_ < n_ && is_digit(s_[i_])) {
    if (s_[i_] != '0' && scan.all_digits_zero) {
      scan.all_digits_zero = false;
      scan.lead_exponent = -static_cast<std::int64_t>(i_ - fraction_start) - 1;
    }
    ++i_;
  }
  if (i_ == fraction_start) return fail_peek(i_ < n_ ? kInvalidNumber : kEofWhileParsingValue);
  scan.is_double = true;
  return true;
}

bool Reader::scan_exponent(NumberScan& scan) {
  if (i_ == n_ || (s_[i_] != 'e' && s_[i_] != 'E')) return true;
  ++i_;
  bool positive_exponent = true;
  if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) {
    positive_exponent = s_[i_] == '+';
    ++i_;
  }
  if (i_ == n_) return fail(kEofWhileParsingValue);
  const char c = s_[i_++];
  if (!is_digit(c)) return fail(kInvalidNumber);
  std::int32_t exponent = c - '0';
  while (i_ < n_ && is_digit(s_[i_])) {
    const int digit = s_[i_++] - '0';
    if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
      // The exponent alone does not fit 32 bits: an error for a non-zero
      // number growing without bound, otherwise a signed zero.
      if (!scan.all_digits_zero && positive_exponent) return fail(kNumberOutOfRange);
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
      scan.exponent_overflows_to_zero = true;
      return true;
    }
    exponent = exponent * 10 + digit;
  }
  scan.lead_exponent += positive_exponent ? exponent : -static_cast<std::int64_t>(exponent);
  scan.is_double = true;
  return true;
}

// An integer without fraction or exponent that fits a u64: exact when it
// fits the type of its sign, otherwise the nearest double.
Value Reader::integer_value(std::uint64_t magnitude, bool negative) {
  constexpr std::uint64_t kMinI64Magnitude = std::uint64_t{1} << 63;
  if (!negative) return Value(magnitude);
  if (magnitude < kMinI64Magnitude) return Value(-static_cast<std::int64_t>(magnitude));
  if (magnitude == kMinI64Magnitude) return Value(std::numeric_limits<std::int64_t>::min());
  return Value(-static_cast<double>(magnitude));
}

// The text from `start` (the sign) to the cursor matches from_chars's
// grammar, which rounds correctly to the nearest double.
bool Reader::read_double(Value& out, std::size_t start, std::int64_t lead_exponent) {
  double value = 0;
  const auto res = std::from_chars(s_ + start, s_ + i_, value);
  if (res.ec == std::errc::result_out_of_range) {
    if (lead_exponent > 0) return fail(kNumberOutOfRange);
    out = Value(s_[start] == '-' ? -0.0 : 0.0);  // too small: rounds to zero
    return true;
  }
  if (res.ec != std::errc() || res.ptr != s_ + i_) return fail(kInvalidNumber);
  if (std::isinf(value)) return fail(kNumberOutOfRange);
  out = Value(value);
  return true;
}

// The cursor is just past the opening quotation mark.
bool Reader::parse_string(std::string& out) {
  std::size_t run_start = i_;  // first byte not yet copied to out
  bool non_ascii = false;
  for (;;) {
    while (n_ - i_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s_ + i_, 8);
      if (needs_attention(word)) break;
      i_ += 8;
    }
    if (i_ == n_) return fail(kEofWhileParsingString);
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x80) {
      non_ascii = true;
      ++i_;
    } else if (c == '"') {
      out.append(s_ + run_start, i_ - run_start);
      ++i_;
      // Validated once the string is complete, so that the error is reported
      // past the closing quotation mark.
      if (non_ascii && !is_valid_utf8(out)) return fail(kInvalidUnicodeCodePoint);
      return true;
    } else if (c == '\\') {
      out.append(s_ + run_start, i_ - run_start);
      ++i_;
      if (!parse_escape(out)) return false;
      run_start = i_;
    } else if (c < 0x20) {
      ++i_;
      return fail(kControlCharacter);
    } else {
      ++i_;
    }
  }
}

// The cursor is just past the backslash.
bool Reader::parse_escape(std::string& out) {
  if (i_ == n_) return fail(kEofWhileParsingString);
  switch (s_[i_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': return parse_unicode_escape(out);
    default: return fail(kInvalidEscape);
  }
}

bool Reader::read_hex4(std::uint32_t& out) {
  if (n_ - i_ < 4) {
    i_ = n_;
    return fail(kEofWhileParsingString);
  }
  const int a = hex_value(s_[i_]), b = hex_value(s_[i_ + 1]);
  const int c = hex_value(s_[i_ + 2]), d = hex_value(s_[i_ + 3]);
  i_ += 4;  // all four are consumed before an invalid digit is reported
  if ((a | b | c | d) < 0) return fail(kInvalidEscape);
  out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
  return true;
}

// The cursor is just past "\u".
bool Reader::parse_unicode_escape(std::string& out) {
  std::uint32_t unit = 0;
  if (!read_hex4(unit)) return false;
  // A trailing surrogate first is reported with the leading one's text.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneLeadingSurrogate);
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return true;
  }
  // A leading surrogate must be followed by \u and a trailing one.
  if (i_ == n_) return fail(kEofWhileParsingString);
  if (s_[i_++] != '\\') return fail(kUnexpectedEndOfHexEscape);
  if (i_ == n_) return fail(kEofWhileParsingString);
  if (s_[i_++] != 'u') return fail(kUnexpectedEndOfHexEscape);
  std::uint32_t trail = 0;
  if (!read_hex4(trail)) return false;
  if (trail < 0xDC00 || trail > 0xDFFF) return fail(kLoneLeadingSurrogate);
  append_utf8(out, 0x10000 + (((unit - 0xD800) << 10) | (trail - 0xDC00)));
  return true;
}

// The cursor is on the opening bracket. Elements gather on a stack shared by
// all levels, so each array allocates once, at its final size.
bool Reader::parse_array(Value& out) {
  if (!enter_nesting()) return false;
  const std::size_t base = element_stack_.size();
  for (bool first = true;; first = false) {
    skip_whitespace();
    if (i_ == n_) return fail_peek(kEofWhileParsingList);
    if (s_[i_] == ']') break;
    if (!first) {
      if (s_[i_] != ',') return fail_peek(kExpectedListCommaOrEnd);
      ++i_;
      skip_whitespace();
      if (i_ == n_) return fail_peek(kEofWhileParsingValue);
      if (s_[i_] == ']') return fail_peek(kTrailingComma);
    }
    // Parsed into a local: nested levels may grow the stack and move it.
    Value element;
    if (!parse_value(element)) return false;
    element_stack_.push_back(std::move(element));
  }
  ++i_;  // the closing bracket
  leave_nesting();
  const auto first = element_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  out = Value(Array(std::make_move_iterator(first), std::make_move_iterator(element_stack_.end())));
  element_stack_.erase(first, element_stack_.end());
  return true;
}

// The cursor is just past the opening brace. Members gather on a shared
// stack like array elements.
bool Reader::parse_object_members(Object& out) {
  const std::size_t base = member_stack_.size();
  for (bool first = true;; first = false) {
    skip_whitespace();
    if (i_ == n_) return fail_peek(kEofWhileParsingObject);
    if (s_[i_] == '}') break;
    if (!first) {
      if (s_[i_] != ',') return fail_peek(kExpectedObjectCommaOrEnd);
      ++i_;
      skip_whitespace();
      if (i_ == n_) return fail_peek(kEofWhileParsingValue);
      if (s_[i_] == '}') return fail_peek(kTrailingComma);
    }
    if (s_[i_] != '"') return fail_peek(kKeyMustBeAString);
    ++i_;
    Member member;
    if (!parse_string(member.key)) return false;
    skip_whitespace();
    if (i_ == n_) return fail_peek(kEofWhileParsingObject);
    if (s_[i_] != ':') return fail_peek(kExpectedColon);
    ++i_;
    if (!parse_value(member.value)) return false;
    member_stack_.push_back(std::move(member));
  }
  ++i_;  // the closing brace
  out = Object::from_members(std::span<Member>(member_stack_).subspan(base));
  member_stack_.erase(member_stack_.begin() + static_cast<std::ptrdiff_t>(base), member_stack_.end());
  return true;
}

bool Reader::parse_top_object(Object& out) {
  skip_whitespace();
  if (i_ == n_) return fail_peek(kEofWhileParsingValue);
  if (s_[i_] != '{') return parse_non_object_top();
  if (!enter_nesting()) return false;
  if (!parse_object_members(out)) return false;
  leave_nesting();
  return true;
}

// Reports what stands where an object was required. A scalar is read first,
// so its own syntax errors win; an array is refused at its opening bracket
// without being read.
bool Reader::parse_non_object_top() {
  if (s_[i_] == '[') return fail_invalid_type("sequence", i_ + 1);
  const char c = s_[i_];
  if (c != 'n' && c != 't' && c != 'f' && c != '-' && c != '"' && !is_digit(c)) {
    return fail_peek(kExpectedSomeValue);
  }
  Value scalar;
  if (!parse_value(scalar)) return false;
  std::string unexpected;
  switch (scalar.type()) {
    case Value::Type::kNull:
      unexpected = "null";
      break;
    case Value::Type::kBool:
      unexpected = scalar.as_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case Value::Type::kUnsigned:
      unexpected = "integer `" + std::to_string(scalar.as_unsigned()) + "`";
      break;
    case Value::Type::kSigned:
      unexpected = "integer `" + std::to_string(scalar.as_signed()) + "`";
      break;
    case Value::Type::kDouble:
      unexpected = "floating point `";
      append_double(unexpected, scalar.as_double());
      unexpected += "`";
      break;
    case Value::Type::kString:
      unexpected = "string " + debug_quote(scalar.as_string());
      break;
    case Value::Type::kArray:
    case Value::Type::kObject:
      break;  // not reached: handled above
  }
  return fail_invalid_type(unexpected, i_);
}

}  // namespace

std::string ParseError::diagnostic() const {
  return "Error(" + debug_quote(description) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

ParseResult<Value> parse(std::string_view text) {
  Reader reader(text);
  Value value;
  if (!reader.parse_value(value) || !reader.expect_end()) return reader.take_error();
  return value;
}

ParseResult<Object> parse_object(std::string_view text) {
  Reader reader(text);
  Object object;
  if (!reader.parse_top_object(object) || !reader.expect_end()) return reader.take_error();
  return object;
}

}  // namespace brivel::json
