// Go's fmt.Sprintf over template values: verbs, flags, width, precision,
// '*' and explicit argument indexes, and Go's error forms (%!d(string=x),
// %!v(MISSING), %!(EXTRA ...), %!(NOVERB), %!(BADWIDTH), %!(BADPREC),
// %!v(BADINDEX)). Deliberate difference: an integer accepts the float verbs
// (e, E, f, F, g, G), because data numbers with no fraction are integers.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gotmpl/func_util.h"
#include "gotmpl/quote.h"
#include "gotmpl/stack.h"
#include "gotmpl/unicode.h"
#include "util/number_format.h"

namespace brivel::gotmpl::detail {

namespace {

// Formats a Go-style format string and a span of values into one string. go_sprintf hands its
// output buffer to a Printer, whose run copies literal text and passes each '%' to
// print_directive, which reads flags, width and precision in that order and then prints the verb.
// print_arg picks a printer by the value's kind, and containers call back into it for their
// elements. The steps share the flags in f_ and the argument cursor arg_num_, so their order
// matters. Bad input does not stop the work: it is reported as error text inside the output.
constexpr int kMaxWidth = 1000000;  // Go's tooLarge bound for width and precision
// Index 16 holds the 'x' or 'X' of the "0x" prefix, so digits[16] gives a prefix in the same case
// as the digits of the table in use.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

// State of one directive. sharp_v and plus_v are set in place of sharp and plus for %v. wid and
// prec count only while their _present flag is set, which keeps an explicit precision of 0 apart
// from no precision.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Go's name for the type a value would have in a Go template.
const char* type_name(const Value& v) {
  // Returns null for kinds not listed, so callers rule out nil values before they append the
  // result to a string.
  switch (v.kind()) {
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kText: return "string";
    case Value::Kind::kMap: return "map[string]interface {}";
    case Value::Kind::kList: return "[]interface {}";
    case Value::Kind::kFunction: return "func([]interface {}) (interface {}, error)";
    case Value::Kind::kNumber: {
      const Number& n = v.as_number();
      if (n.is_float()) return "float64";
      // An unsigned number that still fits int64 is reported as "int"; only values above INT64_MAX
      // become "uint64". print_number draws the same line when it decides on signedness.
      if (n.kind() == Number::Kind::kU64 && n.as_u64_raw() > static_cast<uint64_t>(INT64_MAX)) return "uint64";
      return "int";
    }
    default: return nullptr;  // nil
  }
}

// Both the nil value and the "no value" marker count as nil here, so they print alike.
bool is_nil(const Value& v) { return v.is_nil() || v.is_no_value(); }

// Writes at least two exponent digits, as Go does: 5 gives "e+05", -12 gives "e-12", 100 gives
// "e+100".
void append_exp(std::string& out, int exp, char e) {
  out += e;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// The digit at `i` of the shortest digits, '0' past them.
char digit_at(const ShortestDigits& d, int i) { return i >= 0 && i < d.count ? d.buffer[i] : '0'; }

// %e from digits with `decimals` digits after the point (digits padded).
void fmt_e(std::string& out, bool neg, const ShortestDigits& d, int decimals, char e) {
  if (neg) out += '-';
  out += d.buffer[0];
  if (decimals > 0) {
    out += '.';
    for (int i = 1; i <= decimals; ++i) out += digit_at(d, i);
  }
  append_exp(out, d.point - 1, e);  // zero has point 1: "e+00"
}

// d.point is where the decimal point falls relative to the first digit, and it may be negative.
// For 0.00012 the digits are "12" with point -3: the whole part is "0", and with 5 decimals the
// indexes -3 to 1 give "00012". For 100000 the single digit "1" with point 6 is padded with zeros
// to six places.
void fmt_f(std::string& out, bool neg, const ShortestDigits& d, int decimals) {
  if (neg) out += '-';
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out += digit_at(d, i);
  } else {
    out += '0';
  }
  if (decimals > 0) {
    out += '.';
    for (int i = 0; i < decimals; ++i) out += digit_at(d, d.point + i);
  }
}

// strconv.AppendFloat for 64-bit floats.
void append_float(std::string& out, double v, char fmt, int prec) {
  // NaN and the infinities return early, before any digit work. Infinity carries its sign even
  // when positive, and fmt_float relies on that when it tidies up the sign.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  // signbit rather than v < 0, so that negative zero keeps its minus sign.
  bool neg = std::signbit(v);
  char buf[2048];
  switch (fmt) {
    // Prints the raw mantissa and a power of two. For 1.0 the stored exponent is 1023 and the
    // mantissa 2^52, so the result is "4503599627370496p-52".
    case 'b': {
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      int exp = static_cast<int>((bits >> 52) & 0x7FF);
      uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
      // A stored exponent of 0 marks zero or a subnormal: it has no implicit leading bit and
      // shares the scale of exponent 1.
      if (exp == 0) {
        exp = 1;
      } else {
        mant |= uint64_t{1} << 52;
      }
      exp += -1023 - 52;
      if (neg) out += '-';
      out += std::to_string(mant);
      out += 'p';
      out += exp >= 0 ? "+" : "";
      out += std::to_string(exp);
      return;
    }
    case 'x':
    case 'X': {
      if (prec < 0) {
        std::snprintf(buf, sizeof buf, fmt == 'x' ? "%a" : "%A", v);
      } else {
        std::snprintf(buf, sizeof buf, fmt == 'x' ? "%.*a" : "%.*A", prec, v);
      }
      std::string s(buf);
      auto p = s.find(fmt == 'x' ? 'p' : 'P');
      // C prints the binary exponent with as few digits as it needs, while Go wants at least two.
      // The text after 'p' and its sign is padded, so 1.5 turns from "0x1.8p+0" into "0x1.8p+00".
      if (p != std::string::npos && p + 2 < s.size() + 1) {
        std::string digits = s.substr(p + 2);
        if (digits.size() < 2) s = s.substr(0, p + 2) + "0" + digits;
      }
      out += s;
      return;
    }
    case 'e':
    case 'E':
      if (prec >= 0) {
        std::snprintf(buf, sizeof buf, fmt == 'e' ? "%.*e" : "%.*E", prec, v);
        out += buf;
      } else {
        const ShortestDigits d = shortest_digits(v);
        fmt_e(out, neg, d, d.count - 1, fmt);
      }
      return;
    case 'f':
    case 'F':
      if (prec >= 0) {
        std::snprintf(buf, sizeof buf, "%.*f", prec, v);
        out += buf;
      } else {
        const ShortestDigits d = shortest_digits(v);
        // count - point is the number of decimals that shows every digit. It is negative for whole
        // numbers with trailing zeros, such as 100000 (1 - 6), hence the clamp to 0.
        fmt_f(out, neg, d, std::max(d.count - d.point, 0));
      }
      return;
    case 'g':
    case 'G':
      if (prec >= 0) {
        std::snprintf(buf, sizeof buf, fmt == 'g' ? "%.*g" : "%.*G", prec, v);
        out += buf;
      } else {
        const ShortestDigits d = shortest_digits(v);
        const int exp = d.point - 1;
        // exp is the decimal exponent of the first digit: 100000 has 5 and prints in full, 1000000
        // has 6 and prints as "1e+06".
        if (exp < -4 || exp >= 6) {  // Go's rule for the shortest %g
          fmt_e(out, neg, d, d.count - 1, fmt == 'g' ? 'e' : 'E');
        } else {
          fmt_f(out, neg, d, std::max(d.count - d.point, 0));
        }
      }
      return;
    default:
      return;
  }
}

// Writes into a caller-owned string through a reference, and keeps views of the format and
// arguments, so all three must outlive the run.
class Printer {
 public:
  explicit Printer(std::string& buf) : buf_(buf) {}

  void run(std::string_view format, std::span<const Value> args);

 private:
  // Fills with zeros whenever f_.zero is set. Callers whose text must not be zero-filled clear
  // that flag around the call. A zero or negative count writes nothing, which lets pad pass a
  // width that is already exceeded.
  void write_padding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
  }
  void pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf_ += s;
      return;
    }
    // Width counts code points, not bytes, so "é" takes one column although it is two bytes long.
    int width = f_.wid - static_cast<int>(unicode::count_runes(s));
    if (!f_.minus) {
      write_padding(width);
      buf_ += s;
    } else {
      buf_ += s;
      write_padding(width);
    }
  }

  void fmt_integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void fmt_c(uint64_t c);
  void fmt_qc(uint64_t c);
  void fmt_unicode(uint64_t u);
  void fmt_float(double v, char verb, int prec);
  void fmt_s(std::string_view s);
  void fmt_sx(std::string_view s, const char* digits);
  void fmt_q(std::string_view s);
  std::string_view truncate(std::string_view s) const;

  void print_arg(const Value& v, char32_t verb, int depth);
  void print_number(const Number& n, char32_t verb, const Value& whole);
  void print_float_verb(double v, char32_t verb, const Value& whole);
  void print_string(const std::string& s, char32_t verb, const Value& whole);
  void print_container(const Value& v, char32_t verb, int depth);
  void print_container_here(const Value& v, char32_t verb, int depth);
  void print_pointer(const Value& v, char32_t verb);
  void bad_verb(char32_t verb, const Value* v);

  // The steps of one directive, in order; each moves `i` past what it read.
  bool print_directive(std::size_t& i);
  bool read_flags_or_simple_verb(std::size_t& i);
  bool read_width(std::size_t& i, bool after_index);
  bool read_precision(std::size_t& i, bool after_index);
  void print_verb(std::size_t& i);
  void print_next_arg(char32_t verb);
  void print_extra_args();

  bool arg_number(std::size_t& i);
  bool int_from_arg(int& out);

  std::string& buf_;
  std::string_view format_;
  std::span<const Value> args_;
  int arg_num_ = 0;  // the argument the next verb prints
  Flags f_;
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

// Builds the digits in reverse, then the base prefix, then the sign, and turns the result around
// at the end. `u` holds the two's complement bits when is_signed is set.
void Printer::fmt_integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not fit
  // int64_t.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // An explicit precision of 0 with value 0 prints no digit at all, only the width, in spaces.
    if (prec == 0 && u == 0) {
      bool old = f_.zero;
      f_.zero = false;
      write_padding(f_.wid);
      f_.zero = old;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding becomes a minimum digit count, so the zeros land after the sign. "%+05d" of 42
    // has width 5, less one for the sign, giving "0042" and then "+0042".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  std::string rev;
  do {
    rev += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  if (f_.sharp) {
    switch (base) {
      case 2: rev += "b0"; break;
      case 8:
        // rev is reversed, so its last character is the leading digit. Octal gains a '0' only if
        // it does not already start with one, as it may after precision padding.
        if (rev.back() != '0') rev += '0';
        break;
      case 16:
        rev += digits[16];
        rev += '0';
        break;
      default: break;
    }
  }
  (void)verb;
  if (negative) {
    rev += '-';
  } else if (f_.plus) {
    rev += '+';
  } else if (f_.space) {
    rev += ' ';
  }
  std::string s(rev.rbegin(), rev.rend());
  // Zeros were already added through prec, so what width remains is filled with spaces: "%08.3d"
  // of 5 gives five spaces and "005". The flag is put back because the same f_ formats the later
  // elements of a list.
  bool old = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = old;
}

void Printer::fmt_c(uint64_t c) {
  // Negative integers arrive as huge unsigned values, so this one test catches them as well as
  // code points that are too large.
  char32_t r = c > 0x10FFFF ? unicode::kReplacement : static_cast<char32_t>(c);
  std::string s;
  unicode::append_utf8(s, r);
  pad(s);
}

void Printer::fmt_qc(uint64_t c) {
  char32_t r = c > 0x10FFFF ? unicode::kReplacement : static_cast<char32_t>(c);
  std::string s;
  append_quoted_rune(s, r, f_.plus);
  pad(s);
}

void Printer::fmt_unicode(uint64_t u) {
  std::string hex;
  uint64_t x = u;
  do {
    hex.insert(hex.begin(), kUpper[x % 16]);
    x /= 16;
  } while (x);
  // At least four hex digits; a precision only matters above 4. 65 prints as "U+0041", and with
  // '#' as "U+0041 'A'".
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
  std::string s = "U+" + hex;
  if (f_.sharp && u <= 0x10FFFF && unicode::is_print(static_cast<char32_t>(u))) {
    s += " '";
    unicode::append_utf8(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool old = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = old;
}

// `prec` is the verb's default, where -1 asks for the shortest digits; an explicit precision
// replaces it.
void Printer::fmt_float(double v, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // Starts with a provisional '+', dropped if append_float wrote its own sign. From here num[0] is
  // a sign and the number starts at num[1], which the code below depends on.
  std::string num = "+";
  append_float(num, v, verb, prec);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinity and NaN are not padded with zeros. NaN also loses the provisional '+' unless a sign
    // or space was asked for.
    bool old = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = old;
    return;
  }
  // '#' keeps the decimal point, and for the %g family the trailing zeros too. With 1.5 and %#g,
  // digits starts at 6, the '1' and '5' bring it down to 4, and four zeros give "1.50000". Leading
  // zeros do not count, so 0.25 becomes "0.250000".
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      // A lone "0" has no nonzero digit to count, yet it stands for one significant digit.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      --digits;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // The sign goes out before the zeros: "%+08.2f" of 3.14159 gives "+0003.14". Going through pad
    // would put the zeros in front of the sign.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_ += num[0];
      write_padding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

// Precision limits text by code points, so the cut cannot split a decoded character: "héllo" with
// precision 2 keeps "hé", three bytes.
std::string_view Printer::truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  std::size_t i = 0;
  for (int n = 0; i < s.size(); ++n) {
    if (n >= f_.prec) return s.substr(0, i);
    i += unicode::decode(s, i).width;
  }
  return s;
}

void Printer::fmt_s(std::string_view s) { pad(truncate(s)); }

void Printer::fmt_sx(std::string_view s, const char* digits) {
  std::size_t length = s.size();
  // For hex output the precision counts input bytes, unlike truncate, which counts code points.
  if (f_.prec_present && static_cast<std::size_t>(f_.prec) < length) length = static_cast<std::size_t>(f_.prec);
  // Computes the output length up front, since the text goes straight to buf_ and not through pad.
  // For "hi" it is 4 plain ("6869"), 6 with '#' ("0x6869"), 5 with a space ("68 69") and 9 with
  // both ("0x68 0x69").
  int width = static_cast<int>(2 * length);
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += static_cast<int>(length) - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) write_padding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) write_padding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) write_padding(f_.wid - width);
}

void Printer::fmt_q(std::string_view s) {
  s = truncate(s);
  if (f_.sharp && can_backquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    pad(q);
    return;
  }
  std::string q;
  append_quoted(q, s, f_.plus);
  pad(q);
}

// Reports a verb that does not suit the value. The directive's flags stay in force for the value
// inside, so "%5d" of "hi" gives "%!d(string=   hi)". A null `v` stands for nil.
void Printer::bad_verb(char32_t verb, const Value* v) {
  buf_ += "%!";
  unicode::append_utf8(buf_, verb);
  buf_ += '(';
  if (v && !is_nil(*v)) {
    buf_ += type_name(*v);
    buf_ += '=';
    print_arg(*v, 'v', 0);
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
}

void Printer::print_float_verb(double v, char32_t verb, const Value& whole) {
  switch (verb) {
    case 'v': fmt_float(v, 'g', -1); break;
    case 'b': case 'g': case 'G': case 'x': case 'X': fmt_float(v, static_cast<char>(verb), -1); break;
    case 'f': case 'e': case 'E': case 'F': fmt_float(v, static_cast<char>(verb), 6); break;
    default: bad_verb(verb, &whole); break;
  }
}

void Printer::print_number(const Number& n, char32_t verb, const Value& whole) {
  if (n.is_float()) {
    print_float_verb(n.as_f64_raw(), verb, whole);
    return;
  }
  // Only unsigned values above INT64_MAX are treated as unsigned; anything else fits int64_t, and
  // fmt_integer reads its sign from the bits.
  bool is_signed = !(n.kind() == Number::Kind::kU64 && n.as_u64_raw() > static_cast<uint64_t>(INT64_MAX));
  uint64_t u = n.kind() == Number::Kind::kU64 ? n.as_u64_raw() : static_cast<uint64_t>(n.as_i64_raw());
  switch (verb) {
    case 'v':
      // %#v shows such a large unsigned value in hex with its prefix. print_next_arg has cleared
      // f_.sharp by now, so it is set just for this call.
      if (f_.sharp_v && !is_signed) {
        bool old = f_.sharp;
        f_.sharp = true;
        fmt_integer(u, 16, false, verb, kLower);
        f_.sharp = old;
      } else {
        fmt_integer(u, 10, is_signed, verb, kLower);
      }
      break;
    case 'd': fmt_integer(u, 10, is_signed, verb, kLower); break;
    case 'b': fmt_integer(u, 2, is_signed, verb, kLower); break;
    case 'o': fmt_integer(u, 8, is_signed, verb, kLower); break;
    case 'x': fmt_integer(u, 16, is_signed, verb, kLower); break;
    case 'X': fmt_integer(u, 16, is_signed, verb, kUpper); break;
    case 'c': fmt_c(u); break;
    case 'q': fmt_qc(u); break;
    case 'U': fmt_unicode(u); break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      print_float_verb(n.to_double(), verb, whole);
      break;
    default: bad_verb(verb, &whole); break;
  }
}

void Printer::print_string(const std::string& s, char32_t verb, const Value& whole) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        // For %#v the '#' has moved to sharp_v, so fmt_q sees sharp as false and does not choose
        // backquotes.
        fmt_q(s);
      } else {
        fmt_s(s);
      }
      break;
    case 's': fmt_s(s); break;
    case 'x': fmt_sx(s, kLower); break;
    case 'X': fmt_sx(s, kUpper); break;
    case 'q': fmt_q(s); break;
    default: bad_verb(verb, &whole); break;
  }
}

void Printer::print_container(const Value& v, char32_t verb, int depth) {
  // Bounds the output of very deep nesting; "..." stands for whatever lies below.
  if (depth > 1000) {
    buf_ += "...";
    return;
  }
  // Nested data may start with little stack left: continue on a fresh one.
  auto body = [&] { print_container_here(v, verb, depth); };
  if (!detail::call_with_stack(body)) buf_ += "...";
}

void Printer::print_container_here(const Value& v, char32_t verb, int depth) {
  if (v.is_map()) {
    if (f_.sharp_v) {
      buf_ += type_name(v);
      buf_ += '{';
    } else {
      buf_ += "map[";
    }
    bool first = true;
    for (const auto& [k, elem] : v.as_map()) {
      if (!first) buf_ += f_.sharp_v ? ", " : " ";
      first = false;
      // Keys take the same verb and flags as the elements, so %d of a map from "a" to 1 prints
      // "map[%!d(string=a):1]". The key is wrapped in a Value because bad_verb needs one to name
      // its type.
      print_string(k, verb, Value::text(k));
      buf_ += ':';
      print_arg(elem, verb, depth + 1);
    }
    buf_ += f_.sharp_v ? '}' : ']';
    return;
  }
  if (f_.sharp_v) {
    buf_ += type_name(v);
    buf_ += '{';
  } else {
    buf_ += '[';
  }
  const List& items = v.as_list();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) buf_ += f_.sharp_v ? ", " : " ";
    // Flags apply to each element and not to the list as a whole: "%3d" of 1 and 2 gives "[  1
    // 2]".
    print_arg(items[i], verb, depth + 1);
  }
  buf_ += f_.sharp_v ? '}' : ']';
}

void Printer::print_pointer(const Value& v, char32_t verb) {
  const void* p = v.identity();
  // Functions arrive here with whatever verb was written, so verbs other than p and v are turned
  // down here, as is a value without an identity.
  if (!p || (verb != 'p' && verb != 'v')) {
    bad_verb(verb, &v);
    return;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  if (f_.sharp_v) {
    std::string s = "(";
    s += type_name(v);
    s += ")(";
    s += hex;
    s += ')';
    pad(s);
    return;
  }
  pad(hex);
}

// depth is 0 for an argument itself and grows by one per container level. It decides how nil
// prints and whether %T and %p are handled here.
void Printer::print_arg(const Value& v, char32_t verb, int depth) {
  if (is_nil(v)) {
    // Inside a container nil is written without padding and whatever the verb. As an argument it
    // is padded for %v and %T, and is an error for other verbs.
    if (depth > 0) {
      buf_ += f_.sharp_v ? "interface {}(nil)" : "<nil>";
      return;
    }
    if (verb == 'T' || verb == 'v') {
      pad("<nil>");
    } else {
      bad_verb(verb, nullptr);
    }
    return;
  }
  if (depth == 0) {
    if (verb == 'T') {
      fmt_s(type_name(v));
      return;
    }
    if (verb == 'p') {
      print_pointer(v, verb);
      return;
    }
  }
  switch (v.kind()) {
    case Value::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        pad(v.as_bool() ? "true" : "false");
      } else {
        bad_verb(verb, &v);
      }
      return;
    case Value::Kind::kNumber: print_number(v.as_number(), verb, v); return;
    case Value::Kind::kText: print_string(v.as_text(), verb, v); return;
    case Value::Kind::kMap:
    case Value::Kind::kList: print_container(v, verb, depth); return;
    case Value::Kind::kFunction: print_pointer(v, verb); return;
    default: return;
  }
}

// Go's parsenum: digits from s[i] up to `end`; fails past 10^6.
bool parse_num(std::string_view s, std::size_t& i, std::size_t end, int& num) {
  num = 0;
  bool isnum = false;
  std::size_t j = i;
  for (; j < end && s[j] >= '0' && s[j] <= '9'; ++j) {
    // The test comes before the multiplication, so num stays at or below 10000009 and cannot
    // overflow an int. Failure moves `i` to `end`, which abandons the rest of the range.
    if (num > kMaxWidth) {
      i = end;
      num = 0;
      return false;
    }
    num = num * 10 + (s[j] - '0');
    isnum = true;
  }
  i = j;
  return isnum;
}

// Go's argNumber: an explicit "[n]" index at `i` selects argument n for what
// follows. False when there is none or it is malformed; a well-formed index
// out of range still counts as read but spoils the directive (BADINDEX).
bool Printer::arg_number(std::size_t& i) {
  if (i >= format_.size() || format_[i] != '[') return false;
  // Stays set for the whole run, even if the index proves malformed, and turns off the EXTRA
  // report.
  reordered_ = true;
  std::string_view rest = format_.substr(i);
  // Go's parseArgNumber: needs "[n]".
  bool ok = false;
  int index = 0;
  std::size_t wid = 1;
  if (rest.size() >= 3) {
    for (std::size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        std::size_t j = 1;
        int n = 0;
        bool isnum = parse_num(rest, j, k, n);
        // Everything between the brackets must be digits: "[]" and "[2x]" fail here, and reading
        // resumes after the ']'. With no ']' at all, only the '[' is skipped.
        if (!isnum || j != k) {
          wid = k + 1;
          ok = false;
        } else {
          index = n - 1;
          wid = k + 1;
          ok = true;
        }
        break;
      }
    }
  }
  i += wid;
  if (ok && index >= 0 && static_cast<std::size_t>(index) < args_.size()) {
    arg_num_ = index;
    return true;
  }
  good_arg_num_ = false;
  return ok;
}

// Go's intFromArg: the current argument as a width or precision (an integer
// within Go's bound), consuming it.
bool Printer::int_from_arg(int& out) {
  out = 0;
  bool is_int = false;
  if (arg_num_ >= 0 && static_cast<std::size_t>(arg_num_) < args_.size()) {
    const Value& v = args_[static_cast<std::size_t>(arg_num_)];
    int64_t n = 0;
    if (v.is_number() && !v.as_number().is_float() && v.as_number().to_i64(n)) {
      is_int = true;
      if (n > kMaxWidth || n < -kMaxWidth) {
        is_int = false;
        n = 0;
      }
      out = static_cast<int>(n);
    }
    // The argument is used up even when it is not a usable integer, so the verb goes on to the
    // next one.
    ++arg_num_;
  }
  return is_int;
}

void Printer::run(std::string_view format, std::span<const Value> args) {
  format_ = format;
  args_ = args;
  arg_num_ = 0;
  reordered_ = false;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      buf_.append(format.substr(i));
      break;
    }
    buf_.append(format.substr(i, percent - i));
    i = percent + 1;
    if (!print_directive(i)) break;
  }
  // Runs after an unfinished directive too: the format "%" with argument 1 gives
  // "%!(NOVERB)%!(EXTRA int=1)".
  if (!reordered_) print_extra_args();
}

// One directive, `i` just past its '%'. False when the format ends before
// its verb (NOVERB), which ends the whole format.
bool Printer::print_directive(std::size_t& i) {
  f_ = Flags{};
  good_arg_num_ = true;
  if (read_flags_or_simple_verb(i)) return true;
  bool after_index = arg_number(i);
  after_index = read_width(i, after_index);
  after_index = read_precision(i, after_index);
  // Looks for the verb's own index, unless one read earlier is still waiting for it. In
  // "%[2]*[1]d" with 42 and 5, '*' uses up index 2 as the width and [1] then selects 42, printing
  // "   42".
  if (!after_index) arg_number(i);
  if (i >= format_.size()) {
    buf_ += "%!(NOVERB)";
    return false;
  }
  print_verb(i);
  return true;
}

// The flags; then, as Go's fast path, a lower-case verb letter right after
// them prints the next argument at once. True when it did.
bool Printer::read_flags_or_simple_verb(std::size_t& i) {
  for (; i < format_.size(); ++i) {
    const char c = format_[i];
    switch (c) {
      case '#': f_.sharp = true; break;
      // '-' beats '0' in either order: here '0' is ignored after '-', and '-' clears an earlier
      // '0'.
      case '0': f_.zero = !f_.minus; break;
      case '+': f_.plus = true; break;
      case '-':
        f_.minus = true;
        f_.zero = false;
        break;
      case ' ': f_.space = true; break;
      default:
        // With no argument left the shortcut is skipped, and print_verb then writes the MISSING
        // text.
        if (c >= 'a' && c <= 'z' && static_cast<std::size_t>(arg_num_) < args_.size()) {
          print_next_arg(static_cast<char32_t>(c));
          ++i;
          return true;
        }
        return false;
    }
  }
  return false;
}

// The width: '*' takes it from the next argument (a negative one left-
// justifies), otherwise digits. Returns whether an argument index read
// before it is still pending.
bool Printer::read_width(std::size_t& i, bool after_index) {
  if (i < format_.size() && format_[i] == '*') {
    ++i;
    f_.wid_present = int_from_arg(f_.wid);
    if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
    if (f_.wid < 0) {
      f_.wid = -f_.wid;
      f_.minus = true;
      f_.zero = false;
    }
    return false;
  }
  f_.wid_present = parse_num(format_, i, format_.size(), f_.wid);
  // An index must stand directly before the '*' or verb it serves, so digits after it make the
  // directive a BADINDEX.
  if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
  return after_index;
}

// The precision after a '.': '*' takes it from the next argument (a negative
// one means none), otherwise digits, none of them meaning 0.
bool Printer::read_precision(std::size_t& i, bool after_index) {
  if (!(i + 1 < format_.size() && format_[i] == '.')) return after_index;
  ++i;
  if (after_index) good_arg_num_ = false;  // "%[3].2d"
  after_index = arg_number(i);
  if (i < format_.size() && format_[i] == '*') {
    ++i;
    f_.prec_present = int_from_arg(f_.prec);
    // A negative value is dropped and reported as %!(BADPREC), and the verb then prints as if no
    // precision were given.
    if (f_.prec < 0) {
      f_.prec = 0;
      f_.prec_present = false;
    }
    if (!f_.prec_present) buf_ += "%!(BADPREC)";
    return false;
  }
  f_.prec_present = parse_num(format_, i, format_.size(), f_.prec);
  if (!f_.prec_present) {
    f_.prec = 0;
    f_.prec_present = true;
  }
  return after_index;
}

void Printer::print_verb(std::size_t& i) {
  // Decodes a whole code point, so a non-ASCII verb is echoed intact in the error text.
  const auto d = unicode::decode(format_, i);
  const char32_t verb = d.cp;
  i += d.width;
  // Tested first, so "%%" uses no argument and cannot fail for lack of one.
  if (verb == '%') {
    buf_ += '%';
  } else if (!good_arg_num_) {
    buf_ += "%!";
    unicode::append_utf8(buf_, verb);
    buf_ += "(BADINDEX)";
  } else if (static_cast<std::size_t>(arg_num_) >= args_.size()) {
    buf_ += "%!";
    unicode::append_utf8(buf_, verb);
    buf_ += "(MISSING)";
  } else {
    print_next_arg(verb);
  }
}

// %v takes the # and + flags as its own #v and +v forms.
void Printer::print_next_arg(char32_t verb) {
  // Clearing the plain flags stops the number and text printers from acting on them: "%+v" of 5
  // prints "5", while "%+d" prints "+5".
  if (verb == 'v') {
    f_.sharp_v = f_.sharp;
    f_.sharp = false;
    f_.plus_v = f_.plus;
    f_.plus = false;
  }
  // arg_num_ must be in range here; both callers check it first.
  print_arg(args_[static_cast<std::size_t>(arg_num_)], verb, 0);
  ++arg_num_;
}

// Arguments no verb used, unless an explicit index may have skipped them.
void Printer::print_extra_args() {
  const auto first = static_cast<std::size_t>(arg_num_);
  if (first >= args_.size()) return;
  // Clears the last directive's width and flags so that they do not shape the leftover values.
  f_ = Flags{};
  buf_ += "%!(EXTRA ";
  for (std::size_t k = first; k < args_.size(); ++k) {
    if (k > first) buf_ += ", ";
    if (is_nil(args_[k])) {
      buf_ += "<nil>";
    } else {
      buf_ += type_name(args_[k]);
      buf_ += '=';
      print_arg(args_[k], 'v', 0);
    }
  }
  buf_ += ')';
}

}  // namespace

std::string go_sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  Printer p(out);
  p.run(format, args);
  return out;
}

}  // namespace brivel::gotmpl::detail
