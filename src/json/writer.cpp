/*
 * Turns a Value or Object into compact JSON text by appending to one string passed down by
 * reference. append_value picks a writer by the value's type; the array and object writers call
 * back into it for what they hold, so nesting is handled by mutual recursion. Scalars end in the
 * string and number primitives, which add to the end of the buffer and keep no state between
 * calls.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "util/number_format.h"

namespace brivel::json {

namespace {

// For each byte: 0 when it is copied as is, else the letter after the
// backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  // These must follow the loop: they replace the 'u' it set for the five control characters that
  // have a short form.
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}

constexpr std::array<char, 256> kEscape = make_escape_table();

void append_array(std::string& out, const Array& array) {
  out += '[';
  bool first = true;
  for (const Value& element : array) {
    if (!first) out += ',';
    first = false;
    append_value(out, element);
  }
  out += ']';
}

}  // namespace

std::string write(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string write(const Object& object) {
  std::string out;
  append_object(out, object);
  return out;
}

void append_object(std::string& out, const Object& object) {
  out += '{';
  bool first = true;
  for (const Member& member : object) {
    if (!first) out += ',';
    first = false;
    append_string(out, member.key);
    out += ':';
    append_value(out, member.value);
  }
  out += '}';
}

void append_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::kNull:
      out += "null";
      break;
    case Value::Type::kBool:
      out += value.as_bool() ? "true" : "false";
      break;
    case Value::Type::kUnsigned:
      append_unsigned(out, value.as_unsigned());
      break;
    case Value::Type::kSigned:
      append_signed(out, value.as_signed());
      break;
    case Value::Type::kDouble:
      append_double(out, value.as_double());
      break;
    case Value::Type::kString:
      append_string(out, value.as_string());
      break;
    case Value::Type::kArray:
      append_array(out, value.as_array());
      break;
    case Value::Type::kObject:
      append_object(out, value.as_object());
      break;
  }
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, so a byte such as 0xC3 could otherwise become a negative table
    // index.
    const auto byte = static_cast<unsigned char>(text[i]);
    const char escape = kEscape[byte];
    if (escape == 0) continue;
    // Unescaped bytes are copied in runs: for ab, line feed, cd, the stop at i = 2 appends ab and
    // moves run_start to 3, and the append after the loop adds cd.
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (escape == 'u') {
      // Two hex digits are enough, since only bytes below 0x20 get here: 0x1F gives 1 and f.
      const char seq[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(seq, sizeof seq);
    } else {
      const char seq[2] = {'\\', escape};
      out.append(seq, sizeof seq);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // A 64-bit integer takes at most 20 characters, so to_chars cannot run out of room and its error
  // code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (std::signbit(value)) out += '-';
  const ShortestDigits d = shortest_digits(value);
  const char* digits = d.buffer;
  const int n = d.count;
  // Where the decimal point falls, counted from the first digit: 12345 with point 4 is 1234.5, and
  // 12 with point 4 is padded to 1200.0.
  const int point = d.point;
  if (point >= n && point <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(n - point));
  } else if (point > -5 && point <= 0) {
    // Digit 1 with point -4 gets four zeros after the point: 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    // One digit stands before the point, so the exponent is point - 1: digits 15 with point -6
    // become 1.5e-7.
    append_signed(out, point - 1);
  }
}

}  // namespace brivel::json
